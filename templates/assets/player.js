// player.js: the film player page. It reports what this browser decodes (canPlayType for the
// file itself, MediaSource for a stream) and plays what the server answers: the file, or an HLS
// stream through hls.js (or the browser's own HLS where it has no MediaSource). It offers the
// place where the person stopped, keeps their place every few seconds and at each pause, and
// starts again from the same time when another audio track is chosen.
(function () {
  'use strict';

  const SAVE_EVERY_MS = 5000;
  const MIN_HEIGHT_PX = 180;
  const FIT_MARGIN_PX = 12;

  function setUp(player) {
    const video = document.getElementById('film-video');
    const status = document.getElementById('film-status');
    const film = player.dataset.film;
    const videoCodec = player.dataset.videoCodec || '';
    let hls = null;
    let mode = '';
    let lastSave = 0;
    let lastSaved = -1;

    function say(text) {
      status.textContent = text;
    }

    function audioChoice() {
      const el = document.getElementById('film-audio');
      if (!el) return null;
      const option = el.tagName === 'SELECT' ? el.selectedOptions[0] : el;
      return { order: el.value, codec: option.dataset.codec || '', name: option.dataset.name || '' };
    }

    function mediaSourceTakes(type) {
      const MS = window.ManagedMediaSource || window.MediaSource;
      return Boolean(MS && MS.isTypeSupported(type));
    }

    function nativeHLS() {
      return video.canPlayType('application/vnd.apple.mpegurl') !== '';
    }

    // The file itself plays when its container and the streams chosen all decode here; a
    // browser plays a file's first audio track only.
    function fileAsIs(audio) {
      const mime = player.dataset.mime;
      if (!mime || !videoCodec) return false;
      if (audio && (audio.order !== '0' || !audio.codec)) return false;
      const codecs = audio ? videoCodec + ', ' + audio.codec : videoCodec;
      return video.canPlayType(mime + '; codecs="' + codecs + '"') === 'probably';
    }

    function report(audio, noFile) {
      const form = new URLSearchParams();
      if (player.dataset.version) form.set('version', player.dataset.version);
      if (audio) form.set('audio', audio.order);
      form.set('file', !noFile && fileAsIs(audio) ? '1' : '0');
      const h264 = videoCodec.startsWith('avc1') &&
        (mediaSourceTakes('video/mp4; codecs="' + videoCodec + '"') || nativeHLS());
      form.set('h264', h264 ? '1' : '0');
      form.set('aac', mediaSourceTakes('audio/mp4; codecs="mp4a.40.2"') || nativeHLS() ? '1' : '0');
      form.set('mp3', mediaSourceTakes('audio/mpeg') ? '1' : '0');
      return form;
    }

    function stopStream() {
      if (hls) {
        hls.destroy();
        hls = null;
      }
      video.removeAttribute('src');
    }

    function seekWhenReady(at) {
      if (at <= 0) return;
      video.addEventListener('loadedmetadata', function once() {
        video.removeEventListener('loadedmetadata', once);
        video.currentTime = at;
      });
    }

    let hlsLoading = null;
    function loadHls() {
      if (window.Hls) return Promise.resolve(true);
      if (!hlsLoading) {
        hlsLoading = new Promise((resolve) => {
          const script = document.createElement('script');
          script.src = '/templates/assets/vendor/hls.min.js';
          script.onload = () => resolve(true);
          script.onerror = () => {
            hlsLoading = null;
            resolve(false);
          };
          document.head.appendChild(script);
        });
      }
      return hlsLoading;
    }

    async function start(at, noFile, thenPlay) {
      say('Préparation de la lecture…');
      let answer = {};
      try {
        const res = await fetch('/films/' + film + '/playback', {
          method: 'POST', body: report(audioChoice(), noFile), credentials: 'same-origin',
        });
        answer = await res.json().catch(() => ({}));
        if (!res.ok) {
          say(answer.error || 'La lecture n’a pas pu commencer (erreur ' + res.status + ').');
          return;
        }
      } catch (e) {
        say('Le serveur ne répond pas : la lecture n’a pas pu commencer.');
        return;
      }
      // hls.js is only fetched for a stream that the page plays through MediaSource: a film the
      // browser plays as it is never loads it.
      if (answer.mode !== 'file' && window.MediaSource && !(await loadHls())) {
        say('Le lecteur de flux n’a pas pu être chargé : rechargez la page.');
        return;
      }
      stopStream();
      mode = answer.mode;
      player.dataset.mode = answer.mode === 'file' ? 'file' : 'hls-' + answer.video + '-' + answer.audio;
      if (answer.mode === 'file' || (!(window.Hls && window.Hls.isSupported()) && nativeHLS())) {
        video.src = answer.url;
        seekWhenReady(at);
      } else if (window.Hls && window.Hls.isSupported()) {
        hls = new window.Hls({ startPosition: at, enableWorker: false, maxBufferLength: 30 });
        hls.on(window.Hls.Events.ERROR, (event, data) => {
          if (!data.fatal) return;
          say('La lecture s’est interrompue : le flux n’a pas pu être préparé. Réessayez dans un instant.');
        });
        hls.loadSource(answer.url);
        hls.attachMedia(video);
      } else {
        say('Ce navigateur ne sait lire ni ce fichier ni un flux HLS : téléchargez le fichier pour le regarder.');
        return;
      }
      say('');
      if (thenPlay) video.play().catch(() => {});
    }

    function save(leaving) {
      const at = video.currentTime;
      if (!mode || !Number.isFinite(at) || at <= 0 || Math.abs(at - lastSaved) < 1) return;
      lastSaved = at;
      lastSave = Date.now();
      const form = new URLSearchParams({ position: at.toFixed(1) });
      if (player.dataset.version) form.set('version', player.dataset.version);
      if (Number.isFinite(video.duration)) form.set('duration', video.duration.toFixed(1));
      const url = '/films/' + film + '/position';
      if (leaving && navigator.sendBeacon) {
        navigator.sendBeacon(url, form);
        return;
      }
      fetch(url, { method: 'POST', body: form, credentials: 'same-origin', keepalive: true }).catch(() => {});
    }

    // The picture and its controls fit in the window: the video is at most as tall as the room
    // under its top when the page is scrolled to the start (a short window keeps a usable size).
    function fit() {
      const top = video.getBoundingClientRect().top + window.scrollY;
      video.style.maxHeight = Math.max(MIN_HEIGHT_PX, window.innerHeight - top - FIT_MARGIN_PX) + 'px';
    }
    fit();
    window.addEventListener('resize', fit);

    video.addEventListener('timeupdate', () => {
      if (!video.paused && Date.now() - lastSave >= SAVE_EVERY_MS) save(false);
    });
    video.addEventListener('pause', () => save(false));
    window.addEventListener('pagehide', () => save(true));
    // The file itself failed after all: a stream made for this browser takes over.
    video.addEventListener('error', () => {
      if (mode === 'file') start(video.currentTime || 0, true, true);
    });

    const choice = document.getElementById('film-audio');
    if (choice && choice.tagName === 'SELECT') {
      choice.addEventListener('change', () => start(video.currentTime || 0, false, !video.paused));
    }

    const resume = document.getElementById('film-resume');
    if (resume) {
      resume.addEventListener('click', (event) => {
        const button = event.target.closest('[data-resume-at]');
        if (!button) return;
        const at = Number(button.dataset.resumeAt);
        resume.hidden = true;
        if (Math.abs(video.currentTime - at) > 1) video.currentTime = at;
        video.play().catch(() => {});
      });
    }
    start(Number(player.dataset.resume || 0), false, false);
  }

  function init() {
    const player = document.getElementById('film-player');
    if (player) setUp(player);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
