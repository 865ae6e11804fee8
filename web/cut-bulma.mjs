// cut-bulma.mjs: writes the stylesheet the pages get, Bulma 1.0 less every rule no page can use.
//
//     node web/cut-bulma.mjs OUT.css        (scripts/setup runs it)
//
// PurgeCSS keeps a rule when each class, id and element its selector names appears as a word in
// the markup that reaches a browser: the page templates, our scripts (which add classes such as
// "is-danger" by name) and the C++ that writes markup (the save-path rows, the stream page).
// Custom properties are kept when a kept rule uses them, directly or through another property,
// or when our own stylesheets do; @keyframes and @font-face only when used. A class written in
// a new place must therefore be in one of those files as a whole word, never put together from
// pieces; a browser test compares every page with the whole of Bulma.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { PurgeCSS } from 'purgecss';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const whole = path.join(here, 'node_modules', 'bulma', 'css', 'bulma.min.css');

const markup = [
  'templates/**/*.tmpl',
  'templates/assets/*.js',
  'src/**/*.cc',
].map((glob) => path.join(repo, glob));
const notMarkup = ['src/**/*_test.cc', 'templates/assets/vendor/**'].map((glob) => path.join(repo, glob));

// The Bulma custom properties that our own stylesheets read.
function propertiesOurStylesUse() {
  const dir = path.join(repo, 'templates', 'assets');
  const used = new Set();
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.css'))) {
    for (const m of fs.readFileSync(path.join(dir, name), 'utf8').matchAll(/var\(\s*(--bulma-[\w-]+)/g)) {
      used.add(m[1]);
    }
  }
  return [...used];
}

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node web/cut-bulma.mjs OUT.css');
  const [result] = await new PurgeCSS().purge({
    content: markup,
    skippedContentGlobs: notMarkup,
    css: [whole],
    variables: true,
    keyframes: true,
    fontFace: true,
    safelist: { variables: propertiesOurStylesUse() },
  });
  fs.writeFileSync(out, result.css);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
