'use strict';
// The add-on's flat functions as they are, with their lenient argument conventions: what
// `require('tarvik/native')` gives. The public package (lib/index.js) checks arguments first.
module.exports = require('./load.js').loadAddon();
