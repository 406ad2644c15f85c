// The add-on's own facts.

/** Whether the processor and operating system support AVX2 and AVX-512 Foundation. */
export function getCpuFeatures(): { avx2: boolean; avx512: boolean };

/** Layout numbers of the file-hash cache: format version, state-buffer and header sizes. */
export const cacheAbiVersion: 1;
export const cacheAbiStateHeaderSize: 96;
export const cacheAbiHeaderSize: 80;
