// media.mjs: test films made by ffmpeg from its lavfi sources (a test pattern and a tone), so
// that nothing is committed. Each kind is one of the common releases a library holds.
import { spawnSync } from 'node:child_process';

const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];

// name: [file extension, video codec arguments, audio codec arguments]
export const kinds = {
  'h264-aac-mp4': ['mp4', x264, ['-c:a', 'aac', '-ac', '2']],
  'h264-aac-mkv': ['mkv', x264, ['-c:a', 'aac', '-ac', '2']],
  'h264-ac3': ['mkv', x264, ['-c:a', 'ac3', '-ac', '2']],
  'h264-eac3': ['mkv', x264, ['-c:a', 'eac3', '-ac', '2']],
  'h264-dts': ['mkv', x264, ['-c:a', 'dca', '-strict', '-2', '-ac', '2']],
  'hevc-aac': ['mkv', ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error'],
    ['-c:a', 'aac', '-ac', '2']],
  'xvid-mp3': ['avi', ['-c:v', 'mpeg4', '-vtag', 'XVID', '-q:v', '5'], ['-c:a', 'libmp3lame', '-ac', '2']],
};

// Writes a film of `kind` to `file`: `seconds` long, `size` pixels, and with `extra` arguments
// before the output (more streams, tags). Throws with ffmpeg's words when it fails.
export function makeFilm(kind, file, { seconds = 6, size = '320x240', rate = 24, extra = [],
  inputs = [] } = {}) {
  const [, video, audio] = kinds[kind];
  const args = ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    ...inputs,
    '-t', String(seconds), ...video, ...audio, ...extra, file];
  const run = spawnSync('ffmpeg', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`ffmpeg ${kind}: ${run.stderr}`);
  return file;
}

export function extensionOf(kind) {
  return kinds[kind][0];
}
