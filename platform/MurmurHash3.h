#pragma once

// The published MurmurHash3 functions (Austin Appleby's reference algorithm,
// placed in the public domain). Blocks are read little-endian; the length is
// mixed in as the int given.
void MurmurHash3_x86_32(const void* key, int len, unsigned int seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, unsigned int seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, unsigned int seed, void* out);
