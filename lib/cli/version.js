'use strict';
const { version } = require('../../package.json');

module.exports = {
  summary: 'print the package version',
  usage: 'tarvik version',
  main() {
    process.stdout.write(`tarvik ${version}\n`);
    return 0;
  },
};
