'use strict';
// The public package: the add-on's flat functions, plus the classes built on them.
const native = require('./native.js');

module.exports = { ...native };
