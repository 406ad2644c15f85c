// The add-on's own facts, and the types the other declarations share.

/** A Node.js `Buffer` where `@types/node` is loaded, otherwise the `Uint8Array` it is. */
export type NodeBuffer = typeof globalThis extends { Buffer: { prototype: infer B } } ? B : Uint8Array;

/** Whether the processor and operating system support AVX2 and AVX-512 Foundation. */
export function getCpuFeatures(): { avx2: boolean; avx512: boolean };
