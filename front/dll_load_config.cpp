// The DLL's load configuration (IMAGE_LOAD_CONFIG_DIRECTORY64), which the
// Microsoft runtime would otherwise link in. The loader reads it to give the
// stack cookie a random value and to install the system's Control Flow Guard
// check; lld-link fills the guard's tables and flags through the symbols it
// defines (__guard_fids_table, __guard_flags, ...). Written in assembly
// because GuardFlags, a 32-bit field, holds the value of a linker-defined
// absolute symbol, which C++ cannot express in a constant initialiser. The
// layout is the one documented for PE32+ images, up to
// CastGuardOsDeterminedFailureMode (0x138 bytes); its first field tells the
// loader how much of it there is.
#if defined(_WIN32)

__asm__(".section .rdata,\"dr\"\n"
        ".globl _load_config_used\n"
        ".p2align 3\n"
        "_load_config_used:\n"
        "    .long load_config_end - _load_config_used\n" // Size
        "    .long 0\n"                                   // TimeDateStamp
        "    .short 0, 0\n"                               // MajorVersion, MinorVersion
        "    .long 0, 0, 0\n" // GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout
        "    .quad 0, 0\n"    // DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold
        "    .quad 0\n"       // LockPrefixTable
        "    .quad 0, 0, 0\n" // MaximumAllocationSize, VirtualMemoryThreshold, ProcessAffinityMask
        "    .long 0\n"       // ProcessHeapFlags
        "    .short 0, 0\n"   // CSDVersion, DependentLoadFlags
        "    .quad 0\n"       // EditList
        "    .quad __security_cookie\n"           // SecurityCookie
        "    .quad 0, 0\n"                        // SEHandlerTable, SEHandlerCount (x86 only)
        "    .quad __guard_check_icall_fptr\n"    // GuardCFCheckFunctionPointer
        "    .quad __guard_dispatch_icall_fptr\n" // GuardCFDispatchFunctionPointer
        "    .quad __guard_fids_table\n"          // GuardCFFunctionTable
        "    .quad __guard_fids_count\n"          // GuardCFFunctionCount
        "    .long __guard_flags\n"               // GuardFlags
        "    .short 0, 0\n"                       // CodeIntegrity.Flags, .Catalog
        "    .long 0, 0\n"                        // CodeIntegrity.CatalogOffset, .Reserved
        "    .quad __guard_iat_table\n"           // GuardAddressTakenIatEntryTable
        "    .quad __guard_iat_count\n"           // GuardAddressTakenIatEntryCount
        "    .quad __guard_longjmp_table\n"       // GuardLongJumpTargetTable
        "    .quad __guard_longjmp_count\n"       // GuardLongJumpTargetCount
        "    .quad 0, 0\n"                        // DynamicValueRelocTable, CHPEMetadataPointer
        "    .quad 0, 0\n"    // GuardRFFailureRoutine, GuardRFFailureRoutineFunctionPointer
        "    .long 0\n"       // DynamicValueRelocTableOffset
        "    .short 0, 0\n"   // DynamicValueRelocTableSection, Reserved2
        "    .quad 0\n"       // GuardRFVerifyStackPointerFunctionPointer
        "    .long 0, 0\n"    // HotPatchTableOffset, Reserved3
        "    .quad 0, 0\n"    // EnclaveConfigurationPointer, VolatileMetadataPointer
        "    .quad 0, 0\n"    // GuardEHContinuationTable, GuardEHContinuationCount
        "    .quad 0, 0, 0\n" // GuardXFGCheck/Dispatch/TableDispatchFunctionPointer
        "    .quad 0\n"       // CastGuardOsDeterminedFailureMode
        "load_config_end:\n"
        ".text\n");

#endif
