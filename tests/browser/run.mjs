// run.mjs: runs every tests/browser/*.test.mjs with node's test runner, one file at a time
// (each file starts its own server and browser). Exits with the runner's status.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = fs.readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.join(here, name));
if (files.length === 0) {
  console.error('no browser test found in', here);
  process.exit(1);
}
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
