/* Exchange engine: the user states (userState) and the exchange states
 * (mgtState) of the user record. */
#ifndef JXMGT_H
#define JXMGT_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- User states, the field userState ---------------------------------- */

#define STATE_INIT                   1
#define STATE_INIT_DONE              2
#define STATE_CHECK                  3
#define STATE_CHECK_DONE             4
#define STATE_NEXT                   5
#define STATE_NEXT_DONE              6
#define STATE_PIN                    7
#define STATE_PIN_DONE               8
#define STATE_CLIENT_CHECK           9
#define STATE_LOCK                  10
#define STATE_LOCK_DONE             11
#define STATE_CLIENT_LOG            12
#define STATE_CLIENT_LOG_DONE       13
#define STATE_CLIENT_USER_CHECK     14
#define STATE_CLIENT_USER_CHECK_DONE 15
#define STATE_CLIENT_ENABLE         16
#define STATE_CLIENT_ENABLE_DONE    17
#define STATE_SHELL_REQ             18
#define STATE_SHELL_REQ_DONE        19
#define STATE_NET_SEND             101
#define STATE_NET_WAITING          102
#define STATE_NET_ABORTED          103
#define STATE_NET_DONE             104
#define STATE_AUTH_DONE            105

/* ---- Exchange states, the field mgtState -------------------------------- */

/* Request kinds in flight. */
#define MGT_TIME_REQ              1001
#define MGT_AUTH_REQ              1002
#define MGT_NEXT_CODE_REQ         1003
#define MGT_NEW_PIN_REQ           1004
#define MGT_PIN_CANCEL_REQ        1005
#define MGT_LOG_REQ               1006
#define MGT_SUSPECT_REQ           1007
#define MGT_NAME_LOCK_REQ         1008
/* Reserved kinds that no call starts. */
#define MGT_CLIENT_LOG_REQ        1009
#define MGT_CLIENT_USER_CHECK_REQ 1010
#define MGT_CLIENT_ENABLE_REQ     1011
#define MGT_SHELL_REQ             1012
/* Recorded outcomes. */
#define MGT_PIN_ACCEPTED          2002
#define MGT_PIN_REJECTED          2003
#define MGT_USER_OK               2008
#define MGT_NEW_PIN_SYSTEM_ONLY   2009
#define MGT_NEW_PIN_SELECTABLE    2010
#define MGT_NEW_PIN_USER_ONLY     2011
#define MGT_NEXT_CODE             2012
#define MGT_LOCK_DONE             2017

#ifdef __cplusplus
}
#endif

#endif
