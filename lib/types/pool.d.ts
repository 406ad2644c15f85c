// The add-on's worker pool. Every function that returns a promise runs on it (not on libuv's
// thread pool). Each environment (the main thread, each Worker) has its own pool; threads start
// on demand, at most one per processor (2 to 32), and leave after TARVIK_POOL_IDLE_TIMEOUT_MS
// milliseconds without work (default 15000, read once per process).

/**
 * Asks the pool's idle threads to leave now. Busy threads finish their work and stay until
 * their idle timeout or a later call. Ignores its arguments; returns undefined.
 */
export function poolTrim(): void;
