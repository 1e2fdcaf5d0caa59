// Named bits of the ARM processor registers that the boot image reads and writes: the program status
// registers, the system control registers of the non-HYP and HYP modes, the identification registers, the
// short-descriptor section entry, and the semihosting call. One header for the assembly (.S, through the C
// preprocessor) and the C++; names follow the ARM Architecture Reference Manual.
//
// Only plain integer constants are defined here, so that every value can be used in an assembler expression.
// In C++ they are unsigned (ARM_U), so that the top bits do not overflow a signed int.
#ifndef TOVAK_DECOMPRESSOR_ARM_BITS_H
#define TOVAK_DECOMPRESSOR_ARM_BITS_H

#ifdef __ASSEMBLER__
#define ARM_U(value) value
#else
#define ARM_U(value) value##u
#endif
#define ARM_BIT(n) (ARM_U(1) << (n))

// ---- Program status registers (CPSR, SPSR) --------------------------------------------------------------
#define PSR_MODE_MASK ARM_U(0x1F)  // bits 4:0, the processor mode
#define PSR_MODE_USR ARM_U(0x10)
#define PSR_MODE_FIQ ARM_U(0x11)
#define PSR_MODE_IRQ ARM_U(0x12)
#define PSR_MODE_SVC ARM_U(0x13)
#define PSR_MODE_MON ARM_U(0x16)
#define PSR_MODE_ABT ARM_U(0x17)
#define PSR_MODE_HYP ARM_U(0x1A)
#define PSR_MODE_UND ARM_U(0x1B)
#define PSR_MODE_SYS ARM_U(0x1F)
#define PSR_PRIVILEGE_MASK ARM_U(0x03)  // the two low mode bits: both zero only in user mode
#define PSR_T ARM_BIT(5)   // Thumb state
#define PSR_F ARM_BIT(6)   // FIQ masked
#define PSR_I ARM_BIT(7)   // IRQ masked
#define PSR_A ARM_BIT(8)   // asynchronous aborts masked
#define PSR_E ARM_BIT(9)   // big-endian data

// ---- SCTLR, the system control register of the non-HYP modes (CP15 c1, c0, 0) ---------------------------
#define SCTLR_M ARM_BIT(0)     // MMU, or protection unit, on
#define SCTLR_A ARM_BIT(1)     // alignment checking
#define SCTLR_C ARM_BIT(2)     // data or unified cache on
#define SCTLR_W ARM_BIT(3)     // write buffer on (ARMv5 and earlier)
#define SCTLR_P ARM_BIT(4)     // 32-bit exception handlers (ARMv3); reads as one later
#define SCTLR_D ARM_BIT(5)     // 32-bit data address range (ARMv3); reads as one later
#define SCTLR_CP15BEN ARM_BIT(5)  // CP15 barrier operations enabled (ARMv7)
#define SCTLR_L ARM_BIT(6)     // late abort model (ARMv3)
#define SCTLR_B ARM_BIT(7)     // big-endian (BE-32) memory system
#define SCTLR_S ARM_BIT(8)     // system protection (ARMv5 and earlier)
#define SCTLR_R ARM_BIT(9)     // ROM protection (ARMv5 and earlier)
#define SCTLR_SW ARM_BIT(10)   // SWP/SWPB enable (ARMv7)
#define SCTLR_Z ARM_BIT(11)    // branch prediction
#define SCTLR_I ARM_BIT(12)    // instruction cache on
#define SCTLR_V ARM_BIT(13)    // high exception vectors
#define SCTLR_RR ARM_BIT(14)   // round-robin cache replacement
#define SCTLR_L4 ARM_BIT(15)   // loads to PC do not set the T bit (ARMv5)
#define SCTLR_HA ARM_BIT(17)   // hardware access flag
#define SCTLR_WXN ARM_BIT(19)  // write permission implies execute never
#define SCTLR_UWXN ARM_BIT(20) // unprivileged write permission implies PL1 execute never
#define SCTLR_FI ARM_BIT(21)   // fast interrupts configuration
#define SCTLR_U ARM_BIT(22)    // unaligned access model (ARMv6)
#define SCTLR_XP ARM_BIT(23)   // extended page tables (ARMv6)
#define SCTLR_VE ARM_BIT(24)   // interrupt vectors from the vectored interrupt controller
#define SCTLR_EE ARM_BIT(25)   // exception endianness
#define SCTLR_NMFI ARM_BIT(27) // non-maskable FIQ
#define SCTLR_TRE ARM_BIT(28)  // TEX remap
#define SCTLR_AFE ARM_BIT(29)  // access flag enable
#define SCTLR_TE ARM_BIT(30)   // exceptions taken in Thumb state

// ---- HSCTLR, the system control register of HYP mode (CP15 opc1 4, c1, c0, 0) ---------------------------
#define HSCTLR_M ARM_BIT(0)     // HYP-mode MMU on
#define HSCTLR_A ARM_BIT(1)
#define HSCTLR_C ARM_BIT(2)     // HYP-mode data cache on
#define HSCTLR_CP15BEN ARM_BIT(5)
#define HSCTLR_I ARM_BIT(12)    // HYP-mode instruction cache on
#define HSCTLR_WXN ARM_BIT(19)
#define HSCTLR_FI ARM_BIT(21)
#define HSCTLR_EE ARM_BIT(25)
#define HSCTLR_TE ARM_BIT(30)   // exceptions taken to HYP mode run in Thumb state

// ---- Other hypervisor registers ---------------------------------------------------------------------------
#define HDCR_HPMN_MASK ARM_U(0x1F)  // HDCR bits 4:0: event counters reachable from the non-HYP modes
#define ICC_HSRE_SRE ARM_BIT(0)     // GIC system-register interface enabled for HYP mode
#define ICC_HSRE_ENABLE ARM_BIT(3)  // lower modes may use ICC_SRE

// ---- Identification registers -----------------------------------------------------------------------------
// MIDR (CP15 c0, c0, 0) fields in the published layout.
#define MIDR_IMPLEMENTER_SHIFT 24
#define MIDR_VARIANT_SHIFT 20
#define MIDR_ARCHITECTURE_SHIFT 16
#define MIDR_ARCHITECTURE_MASK ARM_U(0x000F0000)
#define MIDR_PART_SHIFT 4
#define MIDR_PART_MASK ARM_U(0x0000FFF0)
#define MIDR_REVISION_MASK ARM_U(0x0000000F)
#define MIDR_ARCHITECTURE_CPUID ARM_U(0xF)  // features given by the CPUID registers (ARMv7 and later)

// CTR, the cache type register (CP15 c0, c0, 1). Pre-ARMv7 layout: the data cache's size, multiplier and line
// length; ARMv7 layout: DminLine, log2 of the smallest data cache line in words.
#define CTR_V7_DMINLINE_SHIFT 16
#define CTR_V7_DMINLINE_MASK ARM_U(0xF)
#define CTR_V6_DSIZE_SHIFT 18        // bits 20:18, size field
#define CTR_V6_DSIZE_MASK ARM_U(0x7)
#define CTR_V6_DMULTIPLIER ARM_BIT(14)  // M bit: sizes are 1.5 times larger
#define CTR_V6_DLEN_SHIFT 12         // bits 13:12, line length field
#define CTR_V6_DLEN_MASK ARM_U(0x3)

// ID_MMFR0 (CP15 c0, c1, 4): bits 3:0 non-zero when a VMSA (an MMU) is present; 5 means long descriptors.
#define ID_MMFR0_VMSA_MASK ARM_U(0xF)
#define ID_MMFR0_VMSA_LPAE ARM_U(5)
// ID_MMFR1 (CP15 c0, c1, 5): bits 19:16 non-zero when whole-cache maintenance operations exist.
#define ID_MMFR1_L1_WHOLE_CACHE_SHIFT 16
#define ID_MMFR1_L1_WHOLE_CACHE_MASK ARM_U(0x000F0000)
// ID_PFR1 (CP15 c0, c1, 1): bits 31:28 non-zero when the GIC system-register interface is present.
#define ID_PFR1_GIC_MASK ARM_U(0xF0000000)
#define ID_PFR1_VIRTUALIZATION_MASK ARM_U(0x0000F000)

// ---- Translation control --------------------------------------------------------------------------------
#define TTBCR_N_MASK ARM_U(0x7)     // bits 2:0, the TTBR0/TTBR1 split
#define TTBCR_PD0 ARM_BIT(4)        // no walk through TTBR0
#define TTBCR_EAE ARM_BIT(31)       // long descriptors (LPAE)
#define DACR_ALL_MANAGER ARM_U(0xFFFFFFFF)
#define DACR_D0_CLIENT_REST_MANAGER ARM_U(0xFFFFFFFD)

// ---- Short-descriptor first-level section entry --------------------------------------------------------------
#define SECTION_SHIFT 20            // one entry maps 1 MiB
#define SECTION_SIZE ARM_BIT(20)
#define SECTION_COUNT 4096          // entries of a first-level table: 16 KiB
#define SECTION_TYPE ARM_U(0x2)     // bits 1:0 = 0b10
#define SECTION_B ARM_BIT(2)        // bufferable
#define SECTION_C ARM_BIT(3)        // cacheable
#define SECTION_BIT4 ARM_BIT(4)     // must be one on ARMv4/v5; execute-never from ARMv6 on
#define SECTION_AP_RW ARM_U(0xC00)  // bits 11:10 = 0b11: read and write at every privilege level

// ---- Protection unit (ARMv4/v5 cores without an MMU) ----------------------------------------------------------
#define MPU_REGION_ENABLE ARM_BIT(0)
#define MPU_REGION_SIZE_4G ARM_U(0x3E)  // size field 0x1F in bits 5:1
#define MPU_REGION7_BIT ARM_BIT(7)      // region 7 in the cacheable and bufferable masks
#define MPU_REGION7_FULL_ACCESS ARM_U(0xC000)  // region 7 in the access-permission register: 0b11

// ---- Semihosting, as QEMU and debug monitors answer it ---------------------------------------------------
#define SEMIHOSTING_SVC_ARM ARM_U(0x123456)  // SVC immediate of the call in ARM state
#define SEMIHOSTING_SYS_WRITE0 ARM_U(0x04)
#define SEMIHOSTING_SYS_ENTER_SVC ARM_U(0x17)
#define SEMIHOSTING_SYS_EXIT ARM_U(0x18)
#define SEMIHOSTING_SYS_EXIT_EXTENDED ARM_U(0x20)
#define SEMIHOSTING_APPLICATION_EXIT ARM_U(0x20026)

#endif  // TOVAK_DECOMPRESSOR_ARM_BITS_H
