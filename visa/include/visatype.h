/*
 * visatype.h: the VISA data types, written for the morvelt VISA library
 * from the published VISA standard's textual-language binding. The widths
 * and the calling convention are those the standard fixes for each
 * platform, so a program written against the standard header builds
 * against this one unchanged.
 */
#ifndef __VISATYPE_HEADER__
#define __VISATYPE_HEADER__

/* Platform: 64-bit targets carry 64-bit attribute values, bus addresses
 * and sizes; everything else is the same on every width. */
#if defined(_WIN64) || defined(__LP64__) || defined(_LP64) || defined(__x86_64__) || \
    defined(__aarch64__) || defined(__powerpc64__) || (defined(__riscv) && __riscv_xlen == 64)
#define _VI_ENV_IS_64_BIT
#endif

/* The calling convention: stdcall for the library's functions and for the
 * event handlers a program gives it on 32-bit Windows, the platform's own
 * convention everywhere else; cdecl for functions with a variable argument
 * list. */
#if defined(_WIN32) && !defined(_WIN64)
#define _VI_FUNC __stdcall
#define _VI_FUNCC __cdecl
#define _VI_FUNCH __stdcall
#else
#define _VI_FUNC
#define _VI_FUNCC
#define _VI_FUNCH
#endif
#define _VI_FAR
#define _VI_SIGNED signed
#define _VI_PTR *

/* 64-bit integers are always present. */
#define _VI_INT64_UINT64_DEFINED
#if defined(_MSC_VER)
typedef unsigned __int64 ViUInt64;
typedef _VI_SIGNED __int64 ViInt64;
#elif defined(__GNUC__)
/* long long is older than C99 in GCC: no warning for a C89 program. */
__extension__ typedef unsigned long long ViUInt64;
__extension__ typedef _VI_SIGNED long long ViInt64;
#else
typedef unsigned long long ViUInt64;
typedef _VI_SIGNED long long ViInt64;
#endif
typedef ViUInt64 _VI_PTR ViPUInt64;
typedef ViUInt64 _VI_PTR ViAUInt64;
typedef ViInt64 _VI_PTR ViPInt64;
typedef ViInt64 _VI_PTR ViAInt64;

/* 32-bit integers: long where long has 32 bits (Windows, 32-bit systems),
 * int on 64-bit systems where long is wider. */
#if defined(_VI_ENV_IS_64_BIT) && !defined(_WIN64)
typedef unsigned int ViUInt32;
typedef _VI_SIGNED int ViInt32;
#else
typedef unsigned long ViUInt32;
typedef _VI_SIGNED long ViInt32;
#endif
typedef ViUInt32 _VI_PTR ViPUInt32;
typedef ViUInt32 _VI_PTR ViAUInt32;
typedef ViInt32 _VI_PTR ViPInt32;
typedef ViInt32 _VI_PTR ViAInt32;

typedef unsigned short ViUInt16;
typedef ViUInt16 _VI_PTR ViPUInt16;
typedef ViUInt16 _VI_PTR ViAUInt16;
typedef _VI_SIGNED short ViInt16;
typedef ViInt16 _VI_PTR ViPInt16;
typedef ViInt16 _VI_PTR ViAInt16;

typedef unsigned char ViUInt8;
typedef ViUInt8 _VI_PTR ViPUInt8;
typedef ViUInt8 _VI_PTR ViAUInt8;
typedef _VI_SIGNED char ViInt8;
typedef ViInt8 _VI_PTR ViPInt8;
typedef ViInt8 _VI_PTR ViAInt8;

typedef char ViChar;
typedef ViChar _VI_PTR ViPChar;
typedef ViChar _VI_PTR ViAChar;
typedef unsigned char ViByte;
typedef ViByte _VI_PTR ViPByte;
typedef ViByte _VI_PTR ViAByte;

typedef void _VI_PTR ViAddr;
typedef ViAddr _VI_PTR ViPAddr;
typedef ViAddr _VI_PTR ViAAddr;

typedef float ViReal32;
typedef ViReal32 _VI_PTR ViPReal32;
typedef ViReal32 _VI_PTR ViAReal32;
typedef double ViReal64;
typedef ViReal64 _VI_PTR ViPReal64;
typedef ViReal64 _VI_PTR ViAReal64;

typedef ViPByte ViBuf;
typedef const ViByte _VI_PTR ViConstBuf;
typedef ViPByte ViPBuf;
typedef ViPByte _VI_PTR ViABuf;

typedef ViPChar ViString;
typedef const ViChar _VI_PTR ViConstString;
typedef ViPChar ViPString;
typedef ViPChar _VI_PTR ViAString;

typedef ViString ViRsrc;
typedef ViConstString ViConstRsrc;
typedef ViString ViPRsrc;
typedef ViString _VI_PTR ViARsrc;

typedef ViUInt16 ViBoolean;
typedef ViBoolean _VI_PTR ViPBoolean;
typedef ViBoolean _VI_PTR ViABoolean;

typedef ViInt32 ViStatus;
typedef ViStatus _VI_PTR ViPStatus;
typedef ViStatus _VI_PTR ViAStatus;

typedef ViUInt32 ViVersion;
typedef ViVersion _VI_PTR ViPVersion;
typedef ViVersion _VI_PTR ViAVersion;

typedef ViUInt32 ViObject;
typedef ViObject _VI_PTR ViPObject;
typedef ViObject _VI_PTR ViAObject;

typedef ViObject ViSession;
typedef ViSession _VI_PTR ViPSession;
typedef ViSession _VI_PTR ViASession;

typedef ViUInt32 ViAttr;

/* The completion code every success is, and the values of the booleans. */
#define VI_SUCCESS ((ViStatus)0L)
#define VI_NULL (0)
#define VI_TRUE (1)
#define VI_FALSE (0)

#endif
