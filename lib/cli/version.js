'use strict';
const { writeAll } = require('./support/output.js');
const { versionLine } = require('./support/command.js');

module.exports = {
  summary: 'print the package version',
  usage: 'tarvik version',
  main() {
    writeAll(1, versionLine());
    return 0;
  },
};
