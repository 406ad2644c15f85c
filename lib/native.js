'use strict';
// Loads the compiled add-on. TARVIK_ADDON may name another build (a sanitizer build, say).
const path = require('path');

const file = process.env.TARVIK_ADDON
  ? path.resolve(process.env.TARVIK_ADDON)
  : path.join(__dirname, '..', 'build', 'tarvik.node');

let addon;
try {
  addon = require(file);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND') {
    const e = new Error(`tarvik: the native add-on is not built (${file} is missing); run 'npm run build' in ${path.join(__dirname, '..')}`);
    e.code = 'TARVIK_NOT_BUILT';
    throw e;
  }
  throw err;
}
module.exports = addon;
