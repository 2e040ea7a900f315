/* Trace lines for developers and system-log events for administrators. */
#ifndef JXTRACE_H
#define JXTRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Trace levels: one bit per call; KORVTRACELEVEL selects which are written. */
#define TRACE_DETAIL 1UL
#define TRACE_ENTRY  2UL
#define TRACE_EXIT   4UL
#define TRACE_DIAG   8UL

#define TRACE_CATEGORY 6   /* every trace call passes it; it is not used */
#define EVENT_CATEGORY 1   /* every event call passes it */

void QVTraceMessage(unsigned long dwTraceLevel, unsigned short wCategory,
                    const char *pszFile, unsigned long dwLine,
                    const char *pszFmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* Process-wide trace switch: cleared for good once KORVTRACELEVEL is absent. */
extern int bGotTrace;

/* 1 when a trace call of this level writes a line: tracing is not off for
 * good (bGotTrace) and KORVTRACELEVEL selects the level.  The first call
 * that finds the variable absent clears bGotTrace.  QVTraceMessage makes the
 * same test itself. */
int QVTraceWanted(unsigned long dwTraceLevel);

/* Shorthand for the usual call with this file's name and line.  The
 * arguments are evaluated only for a line that is written, so a caller may
 * prepare them in place (address texts and the like) at no cost while
 * tracing is off. */
#define QVTRACE(level, ...)                                                                       \
    do {                                                                                          \
        const unsigned long qvtrace_level_ = (level);                                             \
        if (bGotTrace && QVTraceWanted(qvtrace_level_))                                           \
            QVTraceMessage(qvtrace_level_, TRACE_CATEGORY, __FILE__, (unsigned long)__LINE__,     \
                           __VA_ARGS__);                                                          \
    } while (0)

void QVLogEvent(unsigned short fwCategory, unsigned long dwMessageId, void *pSid,
                const char *lpsString, unsigned long dwErrorCode);
void QVILogEvent(unsigned short fwEventType, unsigned short fwCategory,
                 unsigned long dwMessageId, void *pSid, const char *lpsString,
                 unsigned long dwErrorCode);
/* Copies the catalogue text of message dwMessageId (severity bits ignored)
 * into buf (1024 bytes), or defMsg when the catalogue or message is missing. */
void QVGetMessage(unsigned long dwMessageId, const char *defMsg, char *buf);

/* Shorthand for the usual event call: category 1, no sid, error code 0. */
#define QVEVENT(id, insert) QVLogEvent(EVENT_CATEGORY, (id), 0, (insert), 0)

/* Events of the library: bits 31-30 are the severity, the rest the number. */
#define MSGID_FILE_UNREADABLE                 0xC00003E9UL /* 1001 */
#define MSGID_TIME_REQUEST_ABORTED            0xC00003EAUL /* 1002 */
#define MSGID_NO_CLIENT_ADDRESS               0xC00003EEUL /* 1006 */
#define MSGID_CONFIG_FILE_INVALID             0xC00003EFUL /* 1007 */
#define MSGID_REQUEST_ABORTED                 0xC00003F0UL /* 1008 */
#define MSGID_SOCKET_FAILED                   0xC00003F1UL /* 1009 */
#define MSGID_USER_ALLOCATION_FAILED          0xC00003F2UL /* 1010 */
#define MSGID_ANSWER_CHECK_FAILED             0xC00003F3UL /* 1011 */
#define MSGID_CLIENT_ADDRESS                  0x800003F4UL /* 1012 */
#define MSGID_UNKNOWN_OPTS_SERVER             0x800003F6UL /* 1014 */
#define MSGID_NO_ROOM_LIST_SERVER             0xC00003F7UL /* 1015 */
#define MSGID_OPTS_BAD_CLIENT_IP              0xC00003F8UL /* 1016 */
#define MSGID_OPTS_BAD_USESERVER              0xC00003F9UL /* 1017 */
#define MSGID_OPTS_BAD_USESERVER_ADDRESS      0xC00003FAUL /* 1018 */
#define MSGID_OPTS_BAD_USESERVER_PRIORITY     0xC00003FBUL /* 1019 */
#define MSGID_OPTS_TOO_MANY_ADDRESSES         0xC00003FCUL /* 1020 */
#define MSGID_OPTS_DUPLICATE_USESERVER        0xC00003FDUL /* 1021 */
#define MSGID_OPTS_BAD_ALIAS_ADDRESS          0xC00003FEUL /* 1022 */
#define MSGID_OPTS_TOO_MANY_ALIAS_DIRECTIVES  0xC00003FFUL /* 1023 */
#define MSGID_OPTS_TOO_MANY_ALIASES           0xC0000400UL /* 1024 */
#define MSGID_OPTS_FILE_FAILED                0xC0000401UL /* 1025 */
#define MSGID_OPTS_NO_ROOM                    0xC0000402UL /* 1026 */
#define MSGID_OPTS_BAD_ALIAS_MATCH            0xC0000403UL /* 1027 */
#define MSGID_OPTS_NO_ROOM_ALIAS              0xC0000404UL /* 1028 */
#define MSGID_OPTS_IGNORE_ALIASES_CONFLICT    0xC0000405UL /* 1029 */
#define MSGID_OPTS_ALIASES_ONLY_CONFLICT      0xC0000406UL /* 1030 */
#define MSGID_OPTS_DUPLICATE_ALIAS            0xC0000407UL /* 1031 */
#define MSGID_OPTS_UNKNOWN_DIRECTIVE          0xC0000408UL /* 1032 */
#define MSGID_LIST_ADDRESS_DISAGREES          0xC000040AUL /* 1034 */
#define MSGID_UNMATCHED_VERIFIED_MASTER_SLAVE 0xC000040BUL /* 1035 */
#define MSGID_UNMATCHED_OPTS_MASTER_SLAVE     0xC000040CUL /* 1036 */
#define MSGID_UNMATCHED_PRIMARY               0xC000040DUL /* 1037 */
#define MSGID_UNMATCHED_OPTS_SERVER           0xC000040EUL /* 1038 */
#define MSGID_NO_ROOM_LIST_ALIAS              0xC000040FUL /* 1039 */
#define MSGID_NO_ROOM_MERGE_ALIASES           0xC0000410UL /* 1040 */
#define MSGID_OPTS_BAD_IGNORE_ALIASES_ADDRESS 0xC0000411UL /* 1041 */
#define MSGID_OPTS_TOO_MANY_IGNORE_ALIASES    0xC0000412UL /* 1042 */
#define MSGID_OPTS_BAD_ALIASES_ONLY_ADDRESS   0xC0000413UL /* 1043 */
#define MSGID_OPTS_TOO_MANY_ALIASES_ONLY      0xC0000414UL /* 1044 */
#define MSGID_OPTS_USESERVER_WITH_AVOID       0xC0000415UL /* 1045 */
#define MSGID_OPTS_BAD_AVOID_ADDRESS          0xC0000416UL /* 1046 */
#define MSGID_OPTS_DUPLICATE_AVOID            0xC0000417UL /* 1047 */
#define MSGID_OPTS_AVOID_DEFAULT_SERVER       0xC0000418UL /* 1048 */

#ifdef __cplusplus
}
#endif

#endif
