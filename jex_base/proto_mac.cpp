/* Builders of the expected MACs of the servers' legacy answers. */
#include "proto_mac.h"

#include "jex_bytes.h"
#include "jex_secret.h"

#include <stddef.h>
#include <string.h>

namespace {

/* The longest input is the accepting answer's. */
const int kMacBufferSize = MAC_AUTH_OK_LEN;

/* Answer bytes 12..75: the shell of an accepting answer, and whatever the
 * other answers carry at that place. */
const size_t kAnswerBlockOffset = offsetof(WKM_OK_MSG, shell);
// sizeof does not evaluate its operand, so the null pointer is never followed; the length simply
// tracks the record's declaration.
const size_t kAnswerBlockLen = sizeof(((WKM_OK_MSG *)0)->shell);
const size_t kUserNameLen = sizeof(((WKM_AUTH_MSG_3 *)0)->username);

// These checks pin the record layouts and input lengths at compile time. A moved or resized field
// stops the build here instead of producing MACs that disagree with the servers'. The status ends
// at byte 11, right before the answer block, so it enters an input only through the tail.
static_assert(kAnswerBlockOffset == 12 && kAnswerBlockLen == 64, "answer block");
static_assert(kUserNameLen == 64, "username");
static_assert(offsetof(WKM_RESP_MSG, status) == 8, "status");
// 64 answer bytes, 64 username bytes and the 18-byte tail make 146.
static_assert(2 * 64 + MAC_TAIL_LEN == MAC_AUTH_OK_LEN, "auth ok input");
static_assert(64 + MAC_TAIL_LEN == MAC_AUTH_2STEP_LEN, "two-step input");
static_assert(8 + MAC_TAIL_LEN == MAC_VALID_ADMIN_LEN, "admin input");

/* Appends the 18-byte tail at iBufferLen and MACs everything written. */
void vCommonMACProc(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                    const unsigned short usUDPPort, UINT32BIT tSecRespMAC,
                    UINT32BIT u32MSecRespMAC, const WKM_MSG_ALL *puResponse,
                    unsigned char *pauchMACBuffer, int iBufferLen, unsigned char *pauchMAC)
{
    // The tail must still fit: 146 - 18 = 128 is the highest start allowed, and an accepting
    // answer uses exactly that. On refusal the output is zeroed, so the caller never reads an
    // unset MAC.
    if (iBufferLen < 0 || iBufferLen > kMacBufferSize - MAC_TAIL_LEN) {
        memset(pauchMAC, 0, KORV_MAC_SIZE); /* no caller passes such a length */
        return;
    }
    unsigned char *t = pauchMACBuffer + iBufferLen;
    // Address and port are copied as they lie in memory, so the caller must pass them in the byte
    // order the MAC expects; nothing is converted here.
    memcpy(t, &sReqAddr, 4);
    memcpy(t + 4, &usUDPPort, 2);
    // The callers loaded both words as big-endian, so storing them the same way restores the
    // request's own bytes on any host.
    jex_store_be32(t + 6, tSecRespMAC);
    jex_store_be32(t + 10, u32MSecRespMAC);
    // The status closes the tail at bytes 14..17, copied raw because the MAC covers the bytes as
    // received.
    memcpy(t + 14, puResponse->bytes + offsetof(WKM_RESP_MSG, status), 4);
    // The length counts only the prefix and the tail, for example 8 + 18 = 26 for an administrator
    // answer. The rest of the buffer is left unset by the shorter inputs and must stay outside the
    // count.
    vKORV_DESMAC(pauchNodeSecret, pauchMACBuffer, iBufferLen + MAC_TAIL_LEN, pauchMAC);
}

/* Appends the request's username at iBufferLen; the time stamps come from the
 * authentication request. */
void vCommonAuthMACProc(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                        const unsigned short usUDPPort, const WKM_MSG *puRequest,
                        const WKM_MSG_ALL *puResponse, unsigned char *pauchMACBuffer,
                        int iBufferLen, unsigned char *pauchMAC)
{
    // Room is needed for the username and the tail: 146 - 18 - 64 = 64 is the highest start. The
    // callers below pass 64 or 0.
    if (iBufferLen < 0 || iBufferLen > kMacBufferSize - MAC_TAIL_LEN - (int)kUserNameLen) {
        memset(pauchMAC, 0, KORV_MAC_SIZE); /* no caller passes such a length */
        return;
    }
    // The whole 64-byte field goes in, including whatever follows the end of a shorter name, so
    // the request must still hold the bytes it was built with.
    memcpy(pauchMACBuffer + iBufferLen, puRequest->bytes + offsetof(WKM_AUTH_MSG_3, username),
           kUserNameLen);
    UINT32BIT sec = jex_load_be32(puRequest->bytes + offsetof(WKM_AUTH_MSG_3, tSecRespMAC));
    UINT32BIT msec = jex_load_be32(puRequest->bytes + offsetof(WKM_AUTH_MSG_3, u32MSecRespMAC));
    // The tail starts behind the username: at 128 when an answer block came first, at 64 when the
    // username stands alone.
    vCommonMACProc(pauchNodeSecret, sReqAddr, usUDPPort, sec, msec, puResponse, pauchMACBuffer,
                   iBufferLen + (int)kUserNameLen, pauchMAC);
}

/* Puts the 64 answer bytes at offset 12 first, then the tail. */
void vCommonOK_MACProc(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                       const unsigned short usUDPPort, UINT32BIT tSecRespMAC,
                       UINT32BIT u32MSecRespMAC, const WKM_MSG_ALL *puResponse,
                       unsigned char *pauchMAC)
{
    // Sized for the longest input although 82 bytes are used here, because the range check in
    // vCommonMACProc assumes kMacBufferSize bytes behind the pointer it gets.
    unsigned char buf[kMacBufferSize];
    jex_wipe_on_exit wipe_buf(buf);
    memcpy(buf, puResponse->bytes + kAnswerBlockOffset, kAnswerBlockLen);
    vCommonMACProc(pauchNodeSecret, sReqAddr, usUDPPort, tSecRespMAC, u32MSecRespMAC, puResponse,
                   buf, (int)kAnswerBlockLen, pauchMAC);
}

// Takes a byte offset because each request type keeps its time stamps in its own record; the
// caller names the record through offsetof.
UINT32BIT request_word(const WKM_MSG *req, size_t offset)
{
    return jex_load_be32(req->bytes + offset);
}

} // namespace

extern "C" {

void vQV_WKM_REQ_AUTH_OK_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                             const unsigned short usUDPPort, const WKM_MSG *puRequest,
                             const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC)
{
    // Layout of the finished input: answer shell at 0..63, username at 64..127, tail at 128..145.
    unsigned char buf[kMacBufferSize];
    jex_wipe_on_exit wipe_buf(buf);
    memcpy(buf, puResponse->bytes + kAnswerBlockOffset, kAnswerBlockLen);
    vCommonAuthMACProc(pauchNodeSecret, sReqAddr, usUDPPort, puRequest, puResponse, buf,
                       (int)kAnswerBlockLen, pauchMAC);
}

void vQV_WKM_REQ_AUTH_2_STEP_MAC(const unsigned char *pauchNodeSecret,
                                 const struct in_addr sReqAddr, const unsigned short usUDPPort,
                                 const WKM_MSG *puRequest, const WKM_MSG_ALL *puResponse,
                                 unsigned char *pauchMAC)
{
    unsigned char buf[kMacBufferSize];
    jex_wipe_on_exit wipe_buf(buf);
    // Starting at 0 leaves the answer block out: username at 0..63, tail at 64..81. The answer
    // then contributes nothing but its status.
    vCommonAuthMACProc(pauchNodeSecret, sReqAddr, usUDPPort, puRequest, puResponse, buf, 0,
                       pauchMAC);
}

void vQV_WKM_NEXT_CODE_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                           const unsigned short usUDPPort, const WKM_MSG *puRequest,
                           const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC)
{
    // Differs from the new-PIN builder only in the request record that supplies the two time
    // stamps; a wrong record here could pick up other request bytes and change the MAC.
    vCommonOK_MACProc(pauchNodeSecret, sReqAddr, usUDPPort,
                      request_word(puRequest, offsetof(WKM_NEXT_MSG_2, tSecRespMAC)),
                      request_word(puRequest, offsetof(WKM_NEXT_MSG_2, u32MSecRespMAC)),
                      puResponse, pauchMAC);
}

void vQV_WKM_NEW_PIN_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                         const unsigned short usUDPPort, const WKM_MSG *puRequest,
                         const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC)
{
    // The time stamps must come from the PIN request's own layout; the answer is treated just as
    // for a next-tokencode request.
    vCommonOK_MACProc(pauchNodeSecret, sReqAddr, usUDPPort,
                      request_word(puRequest, offsetof(WKM_PIN_MSG_2, tSecRespMAC)),
                      request_word(puRequest, offsetof(WKM_PIN_MSG_2, u32MSecRespMAC)),
                      puResponse, pauchMAC);
}

void vQV_WKM_VALID_ADMIN_MAC(const unsigned char *pauchNodeSecret, const struct in_addr sReqAddr,
                             const unsigned short usUDPPort, const WKM_MSG *puRequest,
                             const WKM_MSG_ALL *puResponse, unsigned char *pauchMAC)
{
    unsigned char buf[kMacBufferSize];
    jex_wipe_on_exit wipe_buf(buf);
    // Both fields are copied as received, without conversion, and each by its own offset, so they
    // need not be neighbours in the answer. They fill bytes 0..7 and the tail follows at 8..25.
    memcpy(buf, puResponse->bytes + offsetof(WKM_ADMIN_RESP, u32UserNum), 4);
    memcpy(buf + 4, puResponse->bytes + offsetof(WKM_ADMIN_RESP, u32Type), 4);
    vCommonMACProc(pauchNodeSecret, sReqAddr, usUDPPort,
                   request_word(puRequest, offsetof(WKM_ADMIN_MSG, tSecRespMAC)),
                   request_word(puRequest, offsetof(WKM_ADMIN_MSG, u32MSecRespMAC)), puResponse,
                   buf, 8, pauchMAC);
}

} /* extern "C" */
