'use strict';
// The operating system's reason for a failed file operation, worded as glibc's strerror words
// it, so messages read as those of coreutils and xxh128sum do. The words come from the error's
// code, which Node gives in its POSIX names on every system (a Windows ERROR_SHARING_VIOLATION
// is EBUSY), so a message reads the same on Linux, macOS and Windows. The add-on's own messages
// carry no error code; openError asks the file system again.
const fs = require('fs');
const util = require('util');

const STRERROR = {
  ENOENT: 'No such file or directory',
  EACCES: 'Permission denied',
  EPERM: 'Operation not permitted',
  EISDIR: 'Is a directory',
  ENOTDIR: 'Not a directory',
  ELOOP: 'Too many levels of symbolic links',
  ENAMETOOLONG: 'File name too long',
  EMFILE: 'Too many open files',
  ENFILE: 'Too many open files in system',
  ENXIO: 'No such device or address',
  ENODEV: 'No such device',
  EIO: 'Input/output error',
  ENOMEM: 'Cannot allocate memory',
  EOVERFLOW: 'Value too large for defined data type',
  ETXTBSY: 'Text file busy',
  EAGAIN: 'Resource temporarily unavailable',
  EINVAL: 'Invalid argument',
  ENOSPC: 'No space left on device',
  EROFS: 'Read-only file system',
  EEXIST: 'File exists',
  // What Windows gives for a file another process holds open without sharing, or locked.
  EBUSY: 'Device or resource busy',
  ENOTEMPTY: 'Directory not empty',
  EXDEV: 'Invalid cross-device link',
};

function strerror(err) {
  if (err && STRERROR[err.code]) return STRERROR[err.code];
  if (err && typeof err.errno === 'number') {
    const entry = util.getSystemErrorMap().get(err.errno);
    if (entry) return entry[1].charAt(0).toUpperCase() + entry[1].slice(1);
  }
  return 'Unknown error';
}

// Why `p` (a string or the raw bytes of a path) cannot be opened with `flags`.
function openError(p, flags = 'r') {
  if (p.length === 0) return STRERROR.ENOENT;
  try {
    fs.closeSync(fs.openSync(p, flags));
    return 'Unknown error';
  } catch (err) {
    return strerror(err);
  }
}

module.exports = { strerror, openError };
