// Types of the ES module entry (index.mjs): every export by name, and all of them as the default.
import * as cjs from './index.js';

export * from './index.js';
// The default is the CommonJS exports object, which has no `default` of its own.
declare const tarvik: Omit<typeof cjs, 'default'>;
export default tarvik;
