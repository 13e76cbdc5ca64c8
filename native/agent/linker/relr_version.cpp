// relr_version.cpp: the C library's marker that the shipped agent's relocations are packed.
// The program's eighteen thousand pointer fixups, stored one 24-byte entry each, are 440 KB that every
// start reads and that then stay resident; packed (lld's --pack-dyn-relocs=relr), they take 5 KB.
// The loader refuses a packed program that does not ask for the C library's GLIBC_ABI_DT_RELR
// version, and lld 14 does not add that request itself: this pointer to the version's own symbol
// makes it. The section is marked to be kept, since nothing else refers to it.
__asm__(".section .data.glibc_abi_dt_relr,\"awR\",@progbits\n"
        ".p2align 3\n"
        ".quad GLIBC_ABI_DT_RELR\n"
        ".previous\n");
