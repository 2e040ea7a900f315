/* The 32-bit CRC (its table and crc_normal) and the passcode wrapping algor5. */
#include "j5_crc_algor.h"

#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_constants.h"
#include "jex_secret.h"

#include <stdint.h>
#include <string.h>

extern "C" {

// Provides a table-driven 32-bit checksum and, independent of it, the derivation of a wrapping
// passkey from PIN, tokencode, address and time. crc_normal uses this table, where entry i is the
// feedback for a byte i leaving the top of the register, so the table's order is tied to the left
// shift there. algor5 builds one fixed-size record, hashes it once per salt and spreads the
// digests over the caller's passkey. Neither keeps state between calls.
const unsigned int crctable[256] = {
    0x00000000u, 0x609FA32Du, 0xC13F465Au, 0xA1A0E577u, 0xE2E12F99u, 0x827E8CB4u,
    0x23DE69C3u, 0x4341CAEEu, 0xA55DFC1Fu, 0xC5C25F32u, 0x6462BA45u, 0x04FD1968u,
    0x47BCD386u, 0x272370ABu, 0x868395DCu, 0xE61C36F1u, 0x2A245B13u, 0x4ABBF83Eu,
    0xEB1B1D49u, 0x8B84BE64u, 0xC8C5748Au, 0xA85AD7A7u, 0x09FA32D0u, 0x696591FDu,
    0x8F79A70Cu, 0xEFE60421u, 0x4E46E156u, 0x2ED9427Bu, 0x6D988895u, 0x0D072BB8u,
    0xACA7CECFu, 0xCC386DE2u, 0x5448B626u, 0x34D7150Bu, 0x9577F07Cu, 0xF5E85351u,
    0xB6A999BFu, 0xD6363A92u, 0x7796DFE5u, 0x17097CC8u, 0xF1154A39u, 0x918AE914u,
    0x302A0C63u, 0x50B5AF4Eu, 0x13F465A0u, 0x736BC68Du, 0xD2CB23FAu, 0xB25480D7u,
    0x7E6CED35u, 0x1EF34E18u, 0xBF53AB6Fu, 0xDFCC0842u, 0x9C8DC2ACu, 0xFC126181u,
    0x5DB284F6u, 0x3D2D27DBu, 0xDB31112Au, 0xBBAEB207u, 0x1A0E5770u, 0x7A91F45Du,
    0x39D03EB3u, 0x594F9D9Eu, 0xF8EF78E9u, 0x9870DBC4u, 0xA8916C4Cu, 0xC80ECF61u,
    0x69AE2A16u, 0x0931893Bu, 0x4A7043D5u, 0x2AEFE0F8u, 0x8B4F058Fu, 0xEBD0A6A2u,
    0x0DCC9053u, 0x6D53337Eu, 0xCCF3D609u, 0xAC6C7524u, 0xEF2DBFCAu, 0x8FB21CE7u,
    0x2E12F990u, 0x4E8D5ABDu, 0x82B5375Fu, 0xE22A9472u, 0x438A7105u, 0x2315D228u,
    0x605418C6u, 0x00CBBBEBu, 0xA16B5E9Cu, 0xC1F4FDB1u, 0x27E8CB40u, 0x4777686Du,
    0xE6D78D1Au, 0x86482E37u, 0xC509E4D9u, 0xA59647F4u, 0x0436A283u, 0x64A901AEu,
    0xFCD9DA6Au, 0x9C467947u, 0x3DE69C30u, 0x5D793F1Du, 0x1E38F5F3u, 0x7EA756DEu,
    0xDF07B3A9u, 0xBF981084u, 0x59842675u, 0x391B8558u, 0x98BB602Fu, 0xF824C302u,
    0xBB6509ECu, 0xDBFAAAC1u, 0x7A5A4FB6u, 0x1AC5EC9Bu, 0xD6FD8179u, 0xB6622254u,
    0x17C2C723u, 0x775D640Eu, 0x341CAEE0u, 0x54830DCDu, 0xF523E8BAu, 0x95BC4B97u,
    0x73A07D66u, 0x133FDE4Bu, 0xB29F3B3Cu, 0xD2009811u, 0x914152FFu, 0xF1DEF1D2u,
    0x507E14A5u, 0x30E1B788u, 0x31BD7BB5u, 0x5122D898u, 0xF0823DEFu, 0x901D9EC2u,
    0xD35C542Cu, 0xB3C3F701u, 0x12631276u, 0x72FCB15Bu, 0x94E087AAu, 0xF47F2487u,
    0x55DFC1F0u, 0x354062DDu, 0x7601A833u, 0x169E0B1Eu, 0xB73EEE69u, 0xD7A14D44u,
    0x1B9920A6u, 0x7B06838Bu, 0xDAA666FCu, 0xBA39C5D1u, 0xF9780F3Fu, 0x99E7AC12u,
    0x38474965u, 0x58D8EA48u, 0xBEC4DCB9u, 0xDE5B7F94u, 0x7FFB9AE3u, 0x1F6439CEu,
    0x5C25F320u, 0x3CBA500Du, 0x9D1AB57Au, 0xFD851657u, 0x65F5CD93u, 0x056A6EBEu,
    0xA4CA8BC9u, 0xC45528E4u, 0x8714E20Au, 0xE78B4127u, 0x462BA450u, 0x26B4077Du,
    0xC0A8318Cu, 0xA03792A1u, 0x019777D6u, 0x6108D4FBu, 0x22491E15u, 0x42D6BD38u,
    0xE376584Fu, 0x83E9FB62u, 0x4FD19680u, 0x2F4E35ADu, 0x8EEED0DAu, 0xEE7173F7u,
    0xAD30B919u, 0xCDAF1A34u, 0x6C0FFF43u, 0x0C905C6Eu, 0xEA8C6A9Fu, 0x8A13C9B2u,
    0x2BB32CC5u, 0x4B2C8FE8u, 0x086D4506u, 0x68F2E62Bu, 0xC952035Cu, 0xA9CDA071u,
    0x992C17F9u, 0xF9B3B4D4u, 0x581351A3u, 0x388CF28Eu, 0x7BCD3860u, 0x1B529B4Du,
    0xBAF27E3Au, 0xDA6DDD17u, 0x3C71EBE6u, 0x5CEE48CBu, 0xFD4EADBCu, 0x9DD10E91u,
    0xDE90C47Fu, 0xBE0F6752u, 0x1FAF8225u, 0x7F302108u, 0xB3084CEAu, 0xD397EFC7u,
    0x72370AB0u, 0x12A8A99Du, 0x51E96373u, 0x3176C05Eu, 0x90D62529u, 0xF0498604u,
    0x1655B0F5u, 0x76CA13D8u, 0xD76AF6AFu, 0xB7F55582u, 0xF4B49F6Cu, 0x942B3C41u,
    0x358BD936u, 0x55147A1Bu, 0xCD64A1DFu, 0xADFB02F2u, 0x0C5BE785u, 0x6CC444A8u,
    0x2F858E46u, 0x4F1A2D6Bu, 0xEEBAC81Cu, 0x8E256B31u, 0x68395DC0u, 0x08A6FEEDu,
    0xA9061B9Au, 0xC999B8B7u, 0x8AD87259u, 0xEA47D174u, 0x4BE73403u, 0x2B78972Eu,
    0xE740FACCu, 0x87DF59E1u, 0x267FBC96u, 0x46E01FBBu, 0x05A1D555u, 0x653E7678u,
    0xC49E930Fu, 0xA4013022u, 0x421D06D3u, 0x2282A5FEu, 0x83224089u, 0xE3BDE3A4u,
    0xA0FC294Au, 0xC0638A67u, 0x61C36F10u, 0x015CCC3Du,
};

// The top byte of the register, mixed with the next data byte, selects the table entry. Starting
// from all ones makes leading zero bytes count. An empty block gives 0; the single byte 0xFF
// selects entry 0, leaves 0xFFFFFF00 and returns 0x000000FF.
unsigned int crc_normal(unsigned char *blk_adr, unsigned long blk_len)
{
    unsigned int reg = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < blk_len; i++)
        reg = (reg << 8) ^ crctable[((reg >> 24) ^ blk_adr[i]) & 0xFFu];
    return reg ^ 0xFFFFFFFFu;
}

/* Wrapping input, hashed byte for byte. */
enum {
    // The offsets are contiguous, 32 + 4 + 4 + 4 = 44, and the whole record is hashed, so moving
    // or resizing a field changes every derived passkey.
    A5_PINPRN = 0,  /* 32: PIN, tokencode, NUL, zero fill */
    A5_NOW = 32,    /* 4: low 32 bits of the time value, big-endian */
    A5_ADDR = 36,   /* 4: the address bytes as stored */
    A5_SALT = 40,   /* 4 */
    A5_SIZE = 44,
};

/* Appends at most `room` characters of the NUL-terminated text, reading no
 * further than that; returns the number copied. */
static size_t append_bounded(unsigned char *dst, size_t room, const char *src)
{
    size_t n = 0;
    // The room is tested first, so src[room] is never read. No terminator is written; the caller's
    // zeroed record supplies it.
    while (n < room && src[n] != '\0') {
        dst[n] = (unsigned char)src[n];
        n++;
    }
    return n;
}

// All pointers must be valid, and the result is written straight into *wpcode. The same inputs
// always give the same passkey.
void algor5(char *pin, char *prn, struct in_addr *naddr, time_t timeval, passkey *wpcode)
{
    unsigned char rec[A5_SIZE];
    unsigned char digest[20];
    jex_wipe_on_exit wipe_rec(rec);
    jex_wipe_on_exit wipe_digest(digest);
    unsigned char *block = (unsigned char *)wpcode;

    memset(rec, 0, sizeof rec);
    // PIN and tokencode are joined without a separator and share one limit: "1234" and "567890"
    // fill bytes 0 to 9, the second starting at used = 4. A PIN that takes all the room leaves
    // none for the tokencode. The zero fill from the memset is hashed too.
    size_t used = append_bounded(rec + A5_PINPRN, ALGOR5_PINPRN_MAX, pin);
    append_bounded(rec + A5_PINPRN + used, ALGOR5_PINPRN_MAX - used, prn);
    jex_store_be32(rec + A5_NOW, (uint32_t)((unsigned long long)timeval & 0xFFFFFFFFu));
    // Copied without conversion, unlike the time above, so the address is hashed in the byte order
    // in which the structure holds it.
    memcpy(rec + A5_ADDR, naddr, 4);

    JEX5_BUFFER_DESCRIPTOR bd;
    bd.buffer_start = rec;
    bd.buffer_len = sizeof rec;
    bd.data_start = rec;
    bd.data_len = sizeof rec;
    // Only the salt field changes from round to round; the descriptor keeps pointing at the same
    // record, so it needs no rebuilding.
    for (int k = 0; k < ALGOR5_SALT_COUNT; k++) {
        memcpy(rec + A5_SALT, algor5_salts[k], ALGOR5_SALT_LEN);
        JEX5_sha1(&bd, digest); /* cannot fail: the descriptor is the record */
        // Each 20-byte digest is split: its first 16 bytes go to the area at 0 to 63, its last 4
        // to the area from 64 on. For k = 2 that is bytes 32 to 47 and 72 to 75. The layout has
        // room for four salts; a fifth would overwrite the tails at 64.
        memcpy(block + 16 * k, digest, 16);
        memcpy(block + 64 + 4 * k, digest + 16, 4);
    }
    // Replaces the low two bits of the first byte with those of the time, making them readable
    // from the result: 0xA7 with a time ending in binary 10 becomes 0xA4 + 2 = 0xA6. It must
    // follow the loop, whose first round writes this byte.
    block[0] = (unsigned char)((block[0] & 0xFC) + ((unsigned long long)timeval & 3));
}

} /* extern "C" */
