// Types of `tarvik/native` for ES modules (native.mjs): every export by name, and all of them
// as the default.
import * as cjs from './native.js';

export * from './native.js';
// The default is the add-on's exports object, which has no `default` of its own.
declare const native: Omit<typeof cjs, 'default'>;
export default native;
