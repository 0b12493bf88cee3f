/*
 * Tessaline board SDK: the C interface to the video I/O boards.
 *
 * Every function returns a TLX_STATUS (TLX_OK, 0, on success) except TLX_GetBoardModel and
 * the *_ToString text functions. Outputs are valid only when the call returned TLX_OK; a
 * failing call leaves a text for TLX_GetLastErrorMessage on the calling thread.
 *
 * All values are unsigned 32-bit. IPv4 addresses are unsigned 32-bit values whose most
 * significant byte is the first number of the dotted text (192.168.1.10 is 0xC0A8010A).
 *
 * The implementation in this folder drives simulated boards (see README.md); the interface
 * is plain C so that it can sit in front of a vendor library as well.
 */
#ifndef TESSALINE_TESSALINE_H
#define TESSALINE_TESSALINE_H

/* Laid out by hand as tables of ids. */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TLX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define TLX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define TLX_API

/* ------------------------------------------------------------------------------------------ */
/* Basic types                                                                                  */
/* ------------------------------------------------------------------------------------------ */

typedef uint32_t TLX_STATUS;

/* An opened board. Handles are never reused: a closed handle stays invalid. */
typedef struct TLX_BOARD_OPAQUE* TLX_HANDLE;

/* Direction of a channel (TLX_GetChannelProperty and friends). */
#define TLX_DIRECTION_RX 0u
#define TLX_DIRECTION_TX 1u

/* ------------------------------------------------------------------------------------------ */
/* Status codes. Codes 2, 4..11, 13..33, 41, 45, 50, 58..60, 63, 64 are recoverable (the        */
/* operation may succeed later or with other arguments); every other nonzero code, including    */
/* any code above TLX_STATUS_LAST, means the board or the handle cannot be used further.        */
/* ------------------------------------------------------------------------------------------ */

#define TLX_OK 0u
#define TLX_ERR_FAILED 1u                      /* unrecoverable */
#define TLX_ERR_BOARD_BUSY 2u                  /* recoverable */
#define TLX_ERR_INVALID_HANDLE 3u              /* unrecoverable */
#define TLX_ERR_TIMEOUT 4u                     /* recoverable */
#define TLX_ERR_NOT_SUPPORTED 5u               /* recoverable */
#define TLX_ERR_PROPERTY_NOT_AVAILABLE 6u      /* recoverable */
#define TLX_ERR_INVALID_PROPERTY 7u            /* recoverable */
#define TLX_ERR_INVALID_VALUE 8u               /* recoverable */
#define TLX_ERR_INVALID_CHANNEL 9u             /* recoverable */
#define TLX_ERR_INVALID_DIRECTION 10u          /* recoverable */
#define TLX_ERR_INVALID_INTERFACE 11u          /* recoverable */
#define TLX_ERR_NULL_POINTER 12u               /* unrecoverable */
#define TLX_ERR_BUFFER_TOO_SMALL 13u           /* recoverable */
#define TLX_ERR_INVALID_SIZE 14u               /* recoverable */
#define TLX_ERR_INVALID_STREAM_TYPE 15u        /* recoverable */
#define TLX_ERR_INVALID_STREAM_INDEX 16u       /* recoverable */
#define TLX_ERR_INVALID_STREAM_BASE 17u        /* recoverable */
#define TLX_ERR_STREAM_NOT_USED 18u            /* recoverable */
#define TLX_ERR_STREAM_RUNNING 19u             /* recoverable */
#define TLX_ERR_STREAM_NOT_RUNNING 20u         /* recoverable */
#define TLX_ERR_NOT_MULTICAST 21u              /* recoverable */
#define TLX_ERR_MULTICAST_NOT_JOINED 22u       /* recoverable */
#define TLX_ERR_MULTICAST_TABLE_FULL 23u       /* recoverable */
#define TLX_ERR_PTP_NOT_AVAILABLE 24u          /* recoverable */
#define TLX_ERR_PTP_NOT_LOCKED 25u             /* recoverable */
#define TLX_ERR_INVALID_PTP_CONFIGURATION 26u  /* recoverable */
#define TLX_ERR_VLAN_NOT_AVAILABLE 27u         /* recoverable */
#define TLX_ERR_NOT_LOCKED 28u                 /* recoverable */
#define TLX_ERR_ALREADY_LOCKED 29u             /* recoverable */
#define TLX_ERR_NMOS_NOT_AVAILABLE 30u         /* recoverable */
#define TLX_ERR_NMOS_INVALID_COMMAND 31u       /* recoverable */
#define TLX_ERR_NMOS_INVALID_REQUEST 32u       /* recoverable */
#define TLX_ERR_NMOS_COMMAND_REFUSED 33u       /* recoverable */
#define TLX_ERR_INVALID_BOARD_INDEX 34u        /* unrecoverable */
#define TLX_ERR_BOARD_OPEN_FAILED 35u          /* unrecoverable */
#define TLX_ERR_DRIVER_NOT_LOADED 36u          /* unrecoverable */
#define TLX_ERR_DRIVER_VERSION_MISMATCH 37u    /* unrecoverable */
#define TLX_ERR_FIRMWARE_VERSION_MISMATCH 38u  /* unrecoverable */
#define TLX_ERR_OUT_OF_MEMORY 39u              /* unrecoverable */
#define TLX_ERR_DEVICE_IO 40u                  /* unrecoverable */
#define TLX_ERR_NMOS_QUEUE_EMPTY 41u           /* recoverable */
#define TLX_ERR_BOARD_REMOVED 42u              /* unrecoverable */
#define TLX_ERR_FPGA_NOT_CONFIGURED 43u        /* unrecoverable */
#define TLX_ERR_HARDWARE_FAULT 44u             /* unrecoverable */
#define TLX_ERR_INVALID_BRAM_STRUCTURE 45u     /* recoverable */
#define TLX_ERR_DMA_FAILED 46u                 /* unrecoverable */
#define TLX_ERR_INTERRUPT_FAILED 47u           /* unrecoverable */
#define TLX_ERR_LICENSE 48u                    /* unrecoverable */
#define TLX_ERR_OVER_TEMPERATURE 49u           /* unrecoverable */
#define TLX_ERR_RESOURCE_IN_USE 50u            /* recoverable */
#define TLX_ERR_API_VERSION_MISMATCH 51u       /* unrecoverable */
#define TLX_ERR_FLASH_CORRUPT 52u              /* unrecoverable */
#define TLX_ERR_POWER_FAULT 53u                /* unrecoverable */
#define TLX_ERR_CLOCK_FAULT 54u                /* unrecoverable */
#define TLX_ERR_WATCHDOG_EXPIRED 55u           /* unrecoverable */
#define TLX_ERR_BUS_FAULT 56u                  /* unrecoverable */
#define TLX_ERR_INTERNAL 57u                   /* unrecoverable */
#define TLX_ERR_NOT_READY 58u                  /* recoverable */
#define TLX_ERR_INTERRUPTED 59u                /* recoverable */
#define TLX_ERR_LINK_DOWN 60u                  /* recoverable */
#define TLX_ERR_ACCESS_DENIED 61u              /* unrecoverable */
#define TLX_ERR_INCOMPATIBLE_BOARD 62u         /* unrecoverable */
#define TLX_ERR_STREAM_NOT_CONFIGURED 63u      /* recoverable */
#define TLX_ERR_PROPERTY_READ_ONLY 64u         /* recoverable */
#define TLX_ERR_HANDLE_LIMIT 65u               /* unrecoverable */
#define TLX_ERR_UNKNOWN 66u                    /* unrecoverable */
#define TLX_STATUS_LAST 66u

/* Size of the buffer that TLX_GetLastErrorMessage fills in the board wrapper. */
#define TLX_LAST_ERROR_MESSAGE_SIZE 2048u

/* ------------------------------------------------------------------------------------------ */
/* Core board properties (TLX_GetBoardPropertyEx; names: TLX_CORE_BOARDPROPERTY_ToString).     */
/* A version property reads 0xFFFFFFFF, or fails with a recoverable status, when the part is    */
/* not fitted.                                                                                  */
/* ------------------------------------------------------------------------------------------ */

#define TLX_PROPERTY_ABSENT 0xFFFFFFFFu

#define TLX_BOARD_FPGA0_VERSION 0x01000005u
#define TLX_BOARD_ARM_VERSION 0x01000007u
#define TLX_BOARD_SERIAL_WORD0 0x01000008u
#define TLX_BOARD_SERIAL_WORD1 0x01000009u
#define TLX_BOARD_RX_CHANNEL_COUNT 0x0100000Du
#define TLX_BOARD_TX_CHANNEL_COUNT 0x0100000Eu
#define TLX_BOARD_SCP_VERSION 0x0100003Cu
#define TLX_BOARD_SERIAL_WORD2 0x01000074u
#define TLX_BOARD_SERIAL_WORD3 0x01000075u
#define TLX_BOARD_FPGA1_VERSION 0x01000077u
#define TLX_BOARD_SWITCH_VERSION 0x0100007Au
#define TLX_BOARD_SWITCH_CONFIG_VERSION 0x0100007Cu

/* Core board capabilities (TLX_GetBoardCapability; names: TLX_CORE_BOARD_CAPABILITY_ToString). */
#define TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT 0x01000007u
#define TLX_BOARDCAP_WATCHDOG 0x01000008u
#define TLX_BOARDCAP_ACTIVE_LOOPBACK_COUNT 0x01000013u
#define TLX_BOARDCAP_BLACKBURST_COUNT 0x01000018u
#define TLX_BOARDCAP_WATCHDOG_EX 0x0100001Cu
#define TLX_BOARDCAP_FAN 0x01000023u
#define TLX_BOARDCAP_FIRMWARE_LOOPBACK_COUNT 0x01000024u

/* Core channel properties (TLX_GetChannelProperty; names: TLX_CORE_CHANNELPROPERTY_ToString). */
#define TLX_CHANNELTYPE 0x01000001u

/* Values of the TLX_CHANNELTYPE channel property. */
#define TLX_CHANNELTYPE_NONE 0u
#define TLX_CHANNELTYPE_VIRTUAL 1u
#define TLX_CHANNELTYPE_SDI 2u
#define TLX_CHANNELTYPE_SDI_BIDIR 3u
#define TLX_CHANNELTYPE_DV_CAPTURE 4u
#define TLX_CHANNELTYPE_ASI 5u
#define TLX_CHANNELTYPE_DV 6u
#define TLX_CHANNELTYPE_DV_BIDIR 7u
#define TLX_CHANNELTYPE_SDI_MULTILINK 8u
#define TLX_CHANNELTYPE_IP 9u
#define TLX_CHANNELTYPE_SDI_ASI 10u
#define TLX_CHANNELTYPE_SDI_ASI_BIDIR 11u
#define TLX_CHANNELTYPE_DV_LINK0 12u
#define TLX_CHANNELTYPE_DV_LINK1 13u
#define TLX_CHANNELTYPE_DV_LINK2 14u
#define TLX_CHANNELTYPE_DV_LINK3 15u

/* SDI board properties and capabilities (names: TLX_SDI_BOARDPROPERTY_ToString,
 * TLX_SDI_BOARD_CAPABILITY_ToString). */
#define TLX_SDIBRD_GENLOCK0_AVAILABLE 0x02000009u
#define TLX_SDIBRD_GENLOCK1_AVAILABLE 0x02000021u
#define TLX_SDICAP_BLACKBURST_OUTPUT 0x0200000Fu
#define TLX_SDICAP_BLACKBURST 0x02000010u

/* Keyer capability (names: TLX_KEYER_BOARD_CAPABILITY_ToString): number of keyers. */
#define TLX_KEYER_BOARD_CAPABILITY 0x03000000u
#define TLX_KEYERCAP_KEYER_COUNT TLX_KEYER_BOARD_CAPABILITY

/* Gateway capabilities (names: TLX_CORE_GATEWAY_CAPABILITY_ToString). */
#define TLX_GATEWAYCAP_GATEWAY_COUNT 0x04000000u

/* IP board properties (TLX_GetBoardPropertyEx; names: TLX_IP_BRD_BOARDPROPERTY_ToString). */
#define TLX_IPBRD_IP_PRESENT 0x0500001Eu

/* IP board capabilities (TLX_GetBoardCapability; names: TLX_IP_BOARD_CAPABILITY_ToString). */
#define TLX_IPCAP_ST2110_VIDEO 0x05000005u
#define TLX_IPCAP_ST2110_AUDIO 0x05000006u
#define TLX_IPCAP_ST2110_ANC 0x05000007u
#define TLX_IPCAP_PORT_COUNT 0x05000009u
#define TLX_IPCAP_PTP 0x0500000Au
#define TLX_IPCAP_DHCP 0x0500000Cu
#define TLX_IPCAP_VLAN 0x0500000Fu
#define TLX_IPCAP_LLDP 0x05000013u
#define TLX_IPCAP_LLDP_PRESET 0x05000016u

/* IP interface properties (TLX_GetIpInterfaceProperty; names: TLX_IP_INTERFACEPROPERTY_ToString).
 * The interface id of network port p is p; a VLAN interface has the id the VLAN list gives. */
#define TLX_IPIF_MAC_LOW 0u  /* the low 32 bits of the 48-bit MAC address */
#define TLX_IPIF_MAC_HIGH 1u /* the high 16 bits of the 48-bit MAC address, in bits 0..15 */
#define TLX_IPIF_IPV4_ADDRESS 5u

/* ------------------------------------------------------------------------------------------ */
/* Streams                                                                                      */
/* ------------------------------------------------------------------------------------------ */

/* Stream types: the argument of TLQ_GetStreamIndexesAndBaseFromStreamType. Each RX and TX
 * channel of a board has its own stream type. */
typedef uint32_t TLX_STREAMTYPE;
#define TLX_STREAMTYPE_RX0 0u
#define TLX_STREAMTYPE_RX1 1u
#define TLX_STREAMTYPE_TX0 2u
#define TLX_STREAMTYPE_TX1 3u
#define TLX_STREAMTYPE_RX2 9u
#define TLX_STREAMTYPE_RX3 10u
#define TLX_STREAMTYPE_TX2 11u
#define TLX_STREAMTYPE_TX3 12u
#define TLX_STREAMTYPE_RX4 20u
#define TLX_STREAMTYPE_RX5 21u
#define TLX_STREAMTYPE_RX6 22u
#define TLX_STREAMTYPE_RX7 23u
#define TLX_STREAMTYPE_TX4 33u
#define TLX_STREAMTYPE_TX5 34u
#define TLX_STREAMTYPE_TX6 35u
#define TLX_STREAMTYPE_TX7 36u
#define TLX_STREAMTYPE_RX8 44u
#define TLX_STREAMTYPE_RX9 45u
#define TLX_STREAMTYPE_RX10 46u
#define TLX_STREAMTYPE_RX11 47u
#define TLX_STREAMTYPE_TX8 48u
#define TLX_STREAMTYPE_TX9 49u
#define TLX_STREAMTYPE_TX10 50u
#define TLX_STREAMTYPE_TX11 51u
#define TLX_MAX_CHANNELS_PER_DIRECTION 12u

/* Stream bases: returned with the stream indexes; a stream is addressed by (index, base). */
#define TLX_STREAM_BASE_ST2110 0x20000000u
#define TLX_STREAM_BASE_VIDEO 0x0C000000u
#define TLX_STREAM_BASE_AUDIO 0x0D000000u
#define TLX_STREAM_BASE_ANC 0x0E000000u

/* ST 2110 processing modes: the third word of TLQ_GetStreamState, telling the essence. */
typedef uint32_t TLX_ST2110_PROCESSING_MODE;
#define TLX_ST2110_PROCESSING_MODE_VIDEO 0x20000000u
#define TLX_ST2110_PROCESSING_MODE_AUDIO 0x20000001u
#define TLX_ST2110_PROCESSING_MODE_ANC 0x20000002u

/* Size of the fourth stream-state word's buffer hint that callers preset. */
#define TLQ_STREAM_STATE_FOURTH_WORD_PRESET 2048u

/* ST 2110 stream properties (TLQ_GetStreamPropertyFromIndex / TLQ_SetStreamPropertyFromIndex).
 * The leg-1 id of a per-leg property is its leg-0 id plus 1. */
#define TLX_ST2110_DUAL_LEG 0x20000000u
#define TLX_ST2110_PROCESSING_MODE_PROPERTY 0x20000001u /* read-only: the stream's processing mode */
#define TLX_ST2110_DESTINATION_IP_LEG0 0x20000009u
#define TLX_ST2110_DESTINATION_IP_LEG1 0x2000000Au
#define TLX_ST2110_DESTINATION_PORT_LEG0 0x2000000Bu
#define TLX_ST2110_DESTINATION_PORT_LEG1 0x2000000Cu
#define TLX_ST2110_SOURCE_PORT_LEG0 0x2000000Du
#define TLX_ST2110_SOURCE_PORT_LEG1 0x2000000Eu
#define TLX_ST2110_PAYLOAD_TYPE_LEG0 0x20000014u
#define TLX_ST2110_PAYLOAD_TYPE_LEG1 0x20000015u
#define TLX_ST2110_SOURCE_IP_LEG0 0x20000016u
#define TLX_ST2110_SOURCE_IP_LEG1 0x20000017u
#define TLX_ST2110_RX_FILTER_MODE 0x20000018u
#define TLX_ST2110_NMOS_ENABLED 0x2000001Bu

/* Values of TLX_ST2110_RX_FILTER_MODE. */
#define TLX_ST2110_RX_FILTER_DESTINATION 3u             /* match the destination only */
#define TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE 11u /* also match the source address */

/* Video stream properties (video streams only). */
#define TLX_VIDEO_STANDARD 0x0C000000u
#define TLX_VIDEO_SAMPLING 0x0C000001u
#define TLX_VIDEO_DEPTH 0x0C000002u
#define TLX_VIDEO_TRANSFER_CHARACTERISTIC 0x0C000005u
#define TLX_VIDEO_COLORIMETRY 0x0C000006u

/* Audio stream properties (audio streams only). */
#define TLX_AUDIO_FORMAT 0x0D000000u
#define TLX_AUDIO_SAMPLING_RATE 0x0D000001u
#define TLX_AUDIO_CHANNEL_COUNT 0x0D000002u

/* Values of TLX_VIDEO_STANDARD: picture, scan and rate (the field rate for interlaced). */
#define TLX_VIDEO_STANDARD_480I5994 0u
#define TLX_VIDEO_STANDARD_576I50 1u
#define TLX_VIDEO_STANDARD_720P50 2u
#define TLX_VIDEO_STANDARD_720P5994 3u
#define TLX_VIDEO_STANDARD_720P60 4u
#define TLX_VIDEO_STANDARD_1080I50 5u
#define TLX_VIDEO_STANDARD_1080I5994 6u
#define TLX_VIDEO_STANDARD_1080I60 7u
#define TLX_VIDEO_STANDARD_1080P2398 8u
#define TLX_VIDEO_STANDARD_1080P24 9u
#define TLX_VIDEO_STANDARD_1080P25 10u
#define TLX_VIDEO_STANDARD_1080P2997 11u
#define TLX_VIDEO_STANDARD_1080P30 12u
#define TLX_VIDEO_STANDARD_1080P50 13u
#define TLX_VIDEO_STANDARD_1080P5994 14u
#define TLX_VIDEO_STANDARD_1080P60 15u
#define TLX_VIDEO_STANDARD_2K1080P2398 16u
#define TLX_VIDEO_STANDARD_2K1080P24 17u
#define TLX_VIDEO_STANDARD_2K1080P25 18u
#define TLX_VIDEO_STANDARD_2K1080P2997 19u
#define TLX_VIDEO_STANDARD_2K1080P30 20u
#define TLX_VIDEO_STANDARD_2K1080P4795 21u
#define TLX_VIDEO_STANDARD_2K1080P48 22u
#define TLX_VIDEO_STANDARD_2K1080P50 23u
#define TLX_VIDEO_STANDARD_2K1080P5994 24u
#define TLX_VIDEO_STANDARD_2K1080P60 25u
#define TLX_VIDEO_STANDARD_2160P25 26u
#define TLX_VIDEO_STANDARD_2160P2997 27u
#define TLX_VIDEO_STANDARD_2160P30 28u
#define TLX_VIDEO_STANDARD_2160P50 29u
#define TLX_VIDEO_STANDARD_2160P5994 30u
#define TLX_VIDEO_STANDARD_2160P60 31u
#define TLX_VIDEO_STANDARD_4K2160P25 32u
#define TLX_VIDEO_STANDARD_4K2160P2997 33u
#define TLX_VIDEO_STANDARD_4K2160P30 34u
#define TLX_VIDEO_STANDARD_4K2160P50 35u
#define TLX_VIDEO_STANDARD_4K2160P5994 36u
#define TLX_VIDEO_STANDARD_4K2160P60 37u
#define TLX_VIDEO_STANDARD_487I5994 38u
#define TLX_VIDEO_STANDARD_2160P2398 39u
#define TLX_VIDEO_STANDARD_2160P24 40u
#define TLX_VIDEO_STANDARD_4K2160P2398 41u
#define TLX_VIDEO_STANDARD_4K2160P24 42u
#define TLX_VIDEO_STANDARD_4K2160P4795 43u
#define TLX_VIDEO_STANDARD_4K2160P48 44u
#define TLX_VIDEO_STANDARD_COUNT 45u

/* Values of TLX_VIDEO_SAMPLING, TLX_VIDEO_DEPTH, TLX_VIDEO_COLORIMETRY,
 * TLX_VIDEO_TRANSFER_CHARACTERISTIC, TLX_AUDIO_FORMAT and TLX_AUDIO_SAMPLING_RATE. */
#define TLX_VIDEO_SAMPLING_YCBCR_422 0u
#define TLX_VIDEO_DEPTH_8BIT 0u
#define TLX_VIDEO_DEPTH_10BIT 1u
#define TLX_VIDEO_COLORIMETRY_BT601 0u
#define TLX_VIDEO_COLORIMETRY_BT709 1u
#define TLX_VIDEO_COLORIMETRY_BT2020 2u
#define TLX_VIDEO_COLORIMETRY_BT2100 3u
#define TLX_VIDEO_TRANSFER_CHARACTERISTIC_SDR 0u
#define TLX_VIDEO_TRANSFER_CHARACTERISTIC_HLG 1u
#define TLX_VIDEO_TRANSFER_CHARACTERISTIC_PQ 2u
#define TLX_AUDIO_FORMAT_PCM16 0u
#define TLX_AUDIO_FORMAT_PCM24 1u
#define TLX_AUDIO_SAMPLING_RATE_48K 0u
#define TLX_AUDIO_SAMPLING_RATE_96K 1u

/* ------------------------------------------------------------------------------------------ */
/* PTP                                                                                          */
/* ------------------------------------------------------------------------------------------ */

#pragma pack(push, 1)

/* The board's PTP configuration block. Write back a block as it was read, changing only the
 * fields meant to change: the board takes every byte. */
typedef struct TLX_PTP_CONFIGURATION
{
    uint32_t profile;                 /* 0: SMPTE ST 2059-2, 1: AES67, 2: IEEE 1588 default */
    uint32_t mode;                    /* 0: follower only, 1: leader capable */
    int8_t log_announce_interval;     /* offset 8 */
    int8_t log_sync_interval;         /* offset 9 */
    int8_t log_delay_request_interval; /* offset 10 */
    uint8_t delay_mechanism;          /* offset 11: 0 end-to-end, 1 peer-to-peer */
    uint8_t priority1;                /* offset 12 */
    uint8_t priority2;                /* offset 13 */
    uint8_t clock_class;              /* offset 14 */
    uint8_t clock_accuracy;           /* offset 15 */
    uint8_t domain_number;            /* offset 16: 0..127 */
    uint8_t transport;                /* offset 17: 0 UDP/IPv4 multicast, 1 UDP/IPv4 hybrid */
    uint8_t dscp_event;               /* offset 18 */
    uint8_t dscp_general;             /* offset 19 */
    uint32_t ttl;                     /* offset 20 */
    uint32_t utc_offset;              /* offset 24 */
    uint8_t follower_only;            /* offset 28 */
    uint8_t announce_receipt_timeout; /* offset 29: 2..10 */
    uint8_t sync_receipt_timeout;     /* offset 30 */
    uint8_t reserved0;                /* offset 31 */
    uint8_t clock_identity[8];        /* offset 32 */
} TLX_PTP_CONFIGURATION;

/* One entry of the VLAN interface list. The caller sets record_size to 12 in the first record
 * of the array it passes. Interface ids below 128 are the network ports themselves; a VLAN of
 * port p in slot s (s > 0) has the id 128 + p * 256 + s * 65536. */
typedef struct TLX_VLAN_INTERFACE
{
    uint32_t record_size;  /* offset 0 */
    uint32_t interface_id; /* offset 4 */
    uint8_t priority;      /* offset 8: VLAN priority code point of the interface */
    uint8_t reserved[3];   /* offset 9 */
} TLX_VLAN_INTERFACE;

#pragma pack(pop)

TLX_STATIC_ASSERT(sizeof(TLX_PTP_CONFIGURATION) == 40, "TLX_PTP_CONFIGURATION must be 40 bytes");
TLX_STATIC_ASSERT(offsetof(TLX_PTP_CONFIGURATION, domain_number) == 16, "PTP domain at byte 16");
TLX_STATIC_ASSERT(offsetof(TLX_PTP_CONFIGURATION, announce_receipt_timeout) == 29,
                  "PTP announce receipt timeout at byte 29");
TLX_STATIC_ASSERT(sizeof(TLX_VLAN_INTERFACE) == 12, "TLX_VLAN_INTERFACE must be 12 bytes");
TLX_STATIC_ASSERT(offsetof(TLX_VLAN_INTERFACE, interface_id) == 4, "VLAN interface id at byte 4");
TLX_STATIC_ASSERT(offsetof(TLX_VLAN_INTERFACE, priority) == 8, "VLAN byte at offset 8");

#define TLX_PTP_CONFIGURATION_SIZE 40u
#define TLX_VLAN_INTERFACE_SIZE 12u
/* The selector of TLX_GetVlanInterfaces that lists the VLAN interfaces of every port. */
#define TLX_VLAN_SELECT_ALL 127u

/* PTP port states (TLX_GetPTPPortStateEx). */
#define TLX_PTP_PORT_STATE_INITIALIZING 1u
#define TLX_PTP_PORT_STATE_FAULTY 2u
#define TLX_PTP_PORT_STATE_DISABLED 3u
#define TLX_PTP_PORT_STATE_LISTENING 4u
#define TLX_PTP_PORT_STATE_PRE_LEADER 5u
#define TLX_PTP_PORT_STATE_LEADER 6u
#define TLX_PTP_PORT_STATE_PASSIVE 7u
#define TLX_PTP_PORT_STATE_UNCALIBRATED 8u
#define TLX_PTP_PORT_STATE_FOLLOWER 9u

/* ------------------------------------------------------------------------------------------ */
/* On-board NMOS node                                                                           */
/* ------------------------------------------------------------------------------------------ */

/* Command numbers of TLQ_NMOS_Call. Each request is one JSON object, NUL-terminated. */
typedef uint32_t TLQ_NMOS_COMMAND;
#define TLQ_NMOS_ENABLE_SERVER 0u
#define TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK 1u
#define TLQ_NMOS_DISABLE_SERVER 2u
#define TLQ_NMOS_PROBE_SUPPORT 3u
#define TLQ_NMOS_CREATE_NODE 4u
/* 5 is reserved and refused */
#define TLQ_NMOS_CREATE_DEVICE 6u
#define TLQ_NMOS_REMOVE_DEVICE 7u
#define TLQ_NMOS_ADD_VIDEO_SOURCE 8u
#define TLQ_NMOS_REMOVE_VIDEO_SOURCE 9u
#define TLQ_NMOS_ADD_AUDIO_SOURCE 10u
#define TLQ_NMOS_REMOVE_AUDIO_SOURCE 11u
#define TLQ_NMOS_ADD_ANC_SOURCE 12u
#define TLQ_NMOS_REMOVE_ANC_SOURCE 13u
#define TLQ_NMOS_ADD_VIDEO_FLOW 14u
#define TLQ_NMOS_REMOVE_VIDEO_FLOW 15u
#define TLQ_NMOS_ADD_AUDIO_FLOW 16u
#define TLQ_NMOS_REMOVE_AUDIO_FLOW 17u
#define TLQ_NMOS_ADD_ANC_FLOW 18u
#define TLQ_NMOS_REMOVE_ANC_FLOW 19u
#define TLQ_NMOS_ADD_SENDER 20u
#define TLQ_NMOS_REMOVE_SENDER 21u
#define TLQ_NMOS_ADD_VIDEO_RECEIVER 22u
#define TLQ_NMOS_REMOVE_VIDEO_RECEIVER 23u
#define TLQ_NMOS_ADD_AUDIO_RECEIVER 24u
#define TLQ_NMOS_REMOVE_AUDIO_RECEIVER 25u
#define TLQ_NMOS_ADD_ANC_RECEIVER 26u
#define TLQ_NMOS_REMOVE_ANC_RECEIVER 27u
#define TLQ_NMOS_UPDATE_VIDEO_SOURCE_CLOCK_NAME 28u
#define TLQ_NMOS_UPDATE_AUDIO_SOURCE_CLOCK_NAME 29u
#define TLQ_NMOS_UPDATE_ANC_SOURCE_CLOCK_NAME 30u
#define TLQ_NMOS_UPDATE_SENDER_SUBSCRIPTION 31u
#define TLQ_NMOS_UPDATE_RECEIVER_SUBSCRIPTION 32u
#define TLQ_NMOS_UPDATE_SENDER_STATE 33u
#define TLQ_NMOS_UPDATE_RECEIVER_STATE 34u
#define TLQ_NMOS_COMMAND_LAST 34u

/* Size of the response buffer the service passes to TLQ_NMOS_Call. */
#define TLQ_NMOS_RESPONSE_SIZE 20480u

/* On-board event records, read one at a time with TLQ_NMOS_ReadAsyncQueue: 2076 bytes,
 * little-endian, packed. Offset 0 holds the type, offset 4 the number of events still queued
 * after this one. */
#define TLQ_NMOS_ASYNC_EVENT_SIZE 2076u

typedef uint32_t TLQ_NMOS_ASYNC_EVENT_TYPE;
#define TLQ_NMOS_ASYNC_EVENT_NONE 0u
#define TLQ_NMOS_ASYNC_EVENT_SYSTEM_CHANGED 1u
#define TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED 3u
#define TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED 5u
#define TLQ_NMOS_ASYNC_EVENT_RECEIVER_SDP_UPDATED 7u

#define TLQ_NMOS_ADDRESS_FAMILY_IPV4 4u
#define TLQ_NMOS_ADDRESS_FAMILY_IPV6 6u
#define TLQ_NMOS_SDP_MAX_LENGTH 2048u

#pragma pack(push, 1)

typedef struct TLQ_NMOS_SYSTEM_CHANGED
{
    uint32_t is04_heartbeat_interval;      /* offset 8 */
    uint32_t ptp_announce_receipt_timeout; /* offset 12 */
    uint32_t ptp_domain_number;            /* offset 16 */
} TLQ_NMOS_SYSTEM_CHANGED;

/* One receiver leg: 58 bytes. Addresses are IPv4 in the first 4 bytes (network order) unless
 * the record's address family is TLQ_NMOS_ADDRESS_FAMILY_IPV6. */
typedef struct TLQ_NMOS_RECEIVER_LEG
{
    uint8_t destination_ip_present;
    uint8_t destination_ip[16];
    uint8_t source_ip_present;
    uint8_t source_ip[16];
    uint8_t destination_port_present;
    uint32_t destination_port;
    uint8_t reserved[19];
} TLQ_NMOS_RECEIVER_LEG;

/* One sender leg: 46 bytes. */
typedef struct TLQ_NMOS_SENDER_LEG
{
    uint8_t destination_ip_present;
    uint8_t destination_ip[16];
    uint8_t source_port_present;
    uint32_t source_port;
    uint8_t destination_port_present;
    uint32_t destination_port;
    uint8_t reserved[19];
} TLQ_NMOS_SENDER_LEG;

/* Activation of a sender or receiver of the on-board node (from offset 8). */
typedef struct TLQ_NMOS_ACTIVATION
{
    uint8_t resource_id[16];         /* offset 8: UUID bytes in text order */
    uint8_t master_enable;           /* offset 24 */
    uint8_t immediate;               /* offset 25 */
    uint64_t activation_seconds;     /* offset 26 */
    uint32_t activation_nanoseconds; /* offset 34 */
    uint8_t leg_count;               /* offset 38 */
    uint8_t address_family;          /* offset 39: TLQ_NMOS_ADDRESS_FAMILY_* */
    uint8_t reserved[17];            /* offset 40 */
    union
    {
        TLQ_NMOS_RECEIVER_LEG receiver[2]; /* offset 57 and 115 */
        TLQ_NMOS_SENDER_LEG sender[2];     /* offset 57 and 103 */
    } legs;
} TLQ_NMOS_ACTIVATION;

typedef struct TLQ_NMOS_RECEIVER_SDP
{
    uint8_t receiver_id[16];                /* offset 8 */
    uint32_t sdp_length;                    /* offset 24 */
    char sdp[TLQ_NMOS_SDP_MAX_LENGTH];      /* offset 28: sdp_length bytes, no terminator needed */
} TLQ_NMOS_RECEIVER_SDP;

typedef struct TLQ_NMOS_ASYNC_EVENT
{
    uint32_t type;    /* TLQ_NMOS_ASYNC_EVENT_TYPE */
    uint32_t pending; /* events still queued after this one */
    union
    {
        TLQ_NMOS_SYSTEM_CHANGED system_changed;
        TLQ_NMOS_ACTIVATION activation;
        TLQ_NMOS_RECEIVER_SDP receiver_sdp;
        uint8_t raw[TLQ_NMOS_ASYNC_EVENT_SIZE - 8];
    } data;
} TLQ_NMOS_ASYNC_EVENT;

#pragma pack(pop)

TLX_STATIC_ASSERT(sizeof(TLQ_NMOS_RECEIVER_LEG) == 58, "receiver leg must be 58 bytes");
TLX_STATIC_ASSERT(sizeof(TLQ_NMOS_SENDER_LEG) == 46, "sender leg must be 46 bytes");
TLX_STATIC_ASSERT(sizeof(TLQ_NMOS_ASYNC_EVENT) == TLQ_NMOS_ASYNC_EVENT_SIZE, "event record must be 2076 bytes");
TLX_STATIC_ASSERT(offsetof(TLQ_NMOS_ASYNC_EVENT, data) + offsetof(TLQ_NMOS_ACTIVATION, legs) == 57,
                  "activation legs at offset 57");
TLX_STATIC_ASSERT(offsetof(TLQ_NMOS_ASYNC_EVENT, data) + offsetof(TLQ_NMOS_RECEIVER_SDP, sdp) == 28,
                  "SDP text at offset 28");

/* Board memory structures (TLQ_ReadBramStructure). Structure TLQ_BRAM_NMOS_ASYNC_STATUS holds,
 * at offset 0, the number of queued on-board events as a little-endian 32-bit value. */
#define TLQ_BRAM_NMOS_ASYNC_STATUS 10u
#define TLQ_BRAM_NMOS_ASYNC_STATUS_SIZE 4u

/* ------------------------------------------------------------------------------------------ */
/* API information                                                                              */
/* ------------------------------------------------------------------------------------------ */

typedef struct TLX_API_INFO
{
    uint32_t struct_size; /* set by the caller: sizeof(TLX_API_INFO) */
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t version_patch;
} TLX_API_INFO;

/* ------------------------------------------------------------------------------------------ */
/* Functions                                                                                    */
/* ------------------------------------------------------------------------------------------ */

/* Boards. info may be null; board_count receives the number of boards. */
TLX_API TLX_STATUS TLX_GetApiInfo(TLX_API_INFO* info, uint32_t* board_count);
/* reserved must be null and flags 0. A board may be opened any number of times. */
TLX_API TLX_STATUS TLX_OpenBoardHandle(uint32_t board_index, TLX_HANDLE* handle, const void* reserved,
                                       uint32_t flags);
/* Closing a handle releases the board lock when this handle holds it. */
TLX_API TLX_STATUS TLX_CloseBoardHandle(TLX_HANDLE handle);
/* The model name of a board, or null when the board has none or the index is unknown. The text
 * stays valid until the process ends. */
TLX_API const char* TLX_GetBoardModel(uint32_t board_index);

/* Board, channel and IP interface properties. read_mode is 1 for a read of the current value
 * (0 reads the same value on this implementation). */
TLX_API TLX_STATUS TLX_GetBoardPropertyEx(TLX_HANDLE handle, uint32_t property_id, int read_mode,
                                          uint32_t* value);
TLX_API TLX_STATUS TLX_SetBoardProperty(TLX_HANDLE handle, uint32_t property_id, uint32_t value);
TLX_API TLX_STATUS TLX_GetBoardCapability(TLX_HANDLE handle, uint32_t capability_id, uint32_t* value);
TLX_API TLX_STATUS TLX_GetChannelProperty(TLX_HANDLE handle, uint32_t direction, uint32_t channel,
                                          uint32_t property_id, uint32_t* value);
TLX_API TLX_STATUS TLX_SetChannelProperty(TLX_HANDLE handle, uint32_t direction, uint32_t channel,
                                          uint32_t property_id, uint32_t value);
TLX_API TLX_STATUS TLX_GetIpInterfaceProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                              uint32_t* value);
TLX_API TLX_STATUS TLX_SetIpInterfaceProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                              uint32_t value);

/* Byte-array properties. *size is the buffer's size in bytes on input and the property's size
 * on output; a null buffer with *size 0 asks for the size. A buffer smaller than the property
 * fails with TLX_ERR_BUFFER_TOO_SMALL and *size set to the size needed. */
TLX_API TLX_STATUS TLX_GetBoardBytesProperty(TLX_HANDLE handle, uint32_t property_id, uint8_t* buffer,
                                             uint32_t* size);
TLX_API TLX_STATUS TLX_SetBoardBytesProperty(TLX_HANDLE handle, uint32_t property_id, const uint8_t* buffer,
                                             uint32_t size);
TLX_API TLX_STATUS TLX_GetIpInterfaceBytesProperty(TLX_HANDLE handle, uint32_t interface_id,
                                                   uint32_t property_id, uint8_t* buffer, uint32_t* size);
TLX_API TLX_STATUS TLX_SetIpInterfaceBytesProperty(TLX_HANDLE handle, uint32_t interface_id,
                                                   uint32_t property_id, const uint8_t* buffer, uint32_t size);

/* PTP. configuration points to a 40-byte TLX_PTP_CONFIGURATION. */
TLX_API TLX_STATUS TLX_GetPTPConfiguration(TLX_HANDLE handle, TLX_PTP_CONFIGURATION* configuration);
TLX_API TLX_STATUS TLX_SetPTPConfiguration(TLX_HANDLE handle, const TLX_PTP_CONFIGURATION* configuration);
/* locked receives 1 when the port is locked to a PTP leader, else 0. */
TLX_API TLX_STATUS TLX_GetPTPPortStateEx(TLX_HANDLE handle, uint32_t interface_id, uint32_t* state,
                                         uint32_t* locked);

/* Multicast membership of an IP interface; group is an IPv4 multicast address. */
TLX_API TLX_STATUS TLX_JoinMulticastGroup(TLX_HANDLE handle, uint32_t interface_id, uint32_t group);
TLX_API TLX_STATUS TLX_LeaveMulticastGroup(TLX_HANDLE handle, uint32_t interface_id, uint32_t group);

/* VLAN interfaces. With records null, *count receives the number of interfaces. Otherwise
 * *count is the number of records the array holds on input (the first one with record_size
 * 12) and the number filled on output; too few records fail with TLX_ERR_BUFFER_TOO_SMALL and
 * *count set to the number needed. selector: TLX_VLAN_SELECT_ALL. */
TLX_API TLX_STATUS TLX_GetVlanInterfaces(TLX_HANDLE handle, uint32_t selector, TLX_VLAN_INTERFACE* records,
                                         uint32_t* count);

/* Streams of a stream type. With indexes null, *count receives the number of streams and *base
 * their stream base. Otherwise *count is the capacity of indexes on input (in entries) and the
 * number written on output; too small a capacity fails with TLX_ERR_BUFFER_TOO_SMALL and
 * *count set to the number needed. */
TLX_API TLX_STATUS TLQ_GetStreamIndexesAndBaseFromStreamType(TLX_HANDLE handle, TLX_STREAMTYPE stream_type,
                                                             uint32_t* indexes, uint32_t* base, uint32_t* count);
/* The five state words of a stream: in use (nonzero when used), the second word, the processing
 * mode (TLX_ST2110_PROCESSING_MODE_*), the fourth word (callers preset it to 2048) and the fifth
 * word. */
TLX_API TLX_STATUS TLQ_GetStreamState(TLX_HANDLE handle, uint32_t index, uint32_t base, uint32_t* used,
                                      uint32_t* second_word, uint32_t* processing_mode, uint32_t* fourth_word,
                                      uint32_t* fifth_word);
/* flags: passed through by the service (0 or 1); it does not change the value read here. */
TLX_API TLX_STATUS TLQ_GetStreamPropertyFromIndex(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                                  uint32_t property_id, uint8_t flags, uint32_t* value);
TLX_API TLX_STATUS TLQ_SetStreamPropertyFromIndex(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                                  uint32_t property_id, uint32_t value);
TLX_API TLX_STATUS TLQ_ApplyStreamProperties(TLX_HANDLE handle, uint32_t index, uint32_t base);
TLX_API TLX_STATUS TLQ_StartHardwareStream(TLX_HANDLE handle, uint32_t index, uint32_t base);
TLX_API TLX_STATUS TLQ_StopHardwareStream(TLX_HANDLE handle, uint32_t index, uint32_t base);
/* running receives 1 when the hardware stream runs, else 0. */
TLX_API TLX_STATUS TLQ_IsHardwareStreamRunning(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                               uint32_t* running);
/* Per-board switches for the streams of one stream base (TLX_STREAM_BASE_ST2110). */
TLX_API TLX_STATUS TLQ_EnableAutomaticHardwareStart(TLX_HANDLE handle, uint32_t stream_base);
TLX_API TLX_STATUS TLQ_DisableAutomaticHardwareStart(TLX_HANDLE handle, uint32_t stream_base);
TLX_API TLX_STATUS TLQ_SetPreventStreamAutoDetectionEnabled(TLX_HANDLE handle, uint32_t stream_base,
                                                            uint8_t enabled);

/* The board lock: one lock per board, shared by all handles of the board. A lock held by
 * another thread is waited for; locking again on the thread that holds it fails with
 * TLX_ERR_ALREADY_LOCKED; unlocking a lock this thread does not hold fails with
 * TLX_ERR_NOT_LOCKED. */
TLX_API TLX_STATUS TLQ_LockBoard(TLX_HANDLE handle);
TLX_API TLX_STATUS TLQ_UnlockBoard(TLX_HANDLE handle);

/* On-board NMOS node. request: one JSON object, NUL-terminated. The node's reply (a JSON
 * text) is written into response, truncated to response_size - 1 bytes and NUL-terminated;
 * response may be null only when response_size is 0. */
TLX_API TLX_STATUS TLQ_NMOS_Call(TLX_HANDLE handle, TLQ_NMOS_COMMAND command, const char* request, uint8_t* response,
                                 uint32_t response_size);
/* Moves the oldest queued event into record (TLQ_NMOS_ASYNC_EVENT_SIZE bytes) with the number
 * of events still queued at offset 4. An empty queue gives a record of type
 * TLQ_NMOS_ASYNC_EVENT_NONE and status TLX_OK. */
TLX_API TLX_STATUS TLQ_NMOS_ReadAsyncQueue(TLX_HANDLE handle, uint8_t* record);
/* Reads size bytes at offset of board memory structure structure_id into buffer; word receives
 * the number of bytes read. flags must be 0. */
TLX_API TLX_STATUS TLQ_ReadBramStructure(TLX_HANDLE handle, uint32_t structure_id, uint32_t offset, uint32_t* word,
                                         uint8_t* buffer, uint32_t size, uint32_t flags);

/* Texts. TLX_GetLastErrorMessage copies the calling thread's last error text (empty when no
 * call failed), truncated to size - 1 bytes and NUL-terminated. The *_ToString functions
 * return a name for an id (a generated one for an id they do not know); the texts stay valid
 * until the process ends. */
TLX_API TLX_STATUS TLX_GetLastErrorMessage(char* buffer, uint32_t size);
TLX_API const char* TLX_ERRORCODE_ToPrettyString(TLX_STATUS status);
TLX_API const char* TLX_CORE_BOARDPROPERTY_ToString(uint32_t id);
TLX_API const char* TLX_CORE_BOARD_CAPABILITY_ToString(uint32_t id);
TLX_API const char* TLX_CORE_CHANNELPROPERTY_ToString(uint32_t id);
TLX_API const char* TLX_CORE_GATEWAY_CAPABILITY_ToString(uint32_t id);
TLX_API const char* TLX_IP_BRD_BOARDPROPERTY_ToString(uint32_t id);
TLX_API const char* TLX_IP_BOARD_CAPABILITY_ToString(uint32_t id);
TLX_API const char* TLX_IP_INTERFACEPROPERTY_ToString(uint32_t id);
TLX_API const char* TLX_SDI_BOARDPROPERTY_ToString(uint32_t id);
TLX_API const char* TLX_SDI_BOARD_CAPABILITY_ToString(uint32_t id);
TLX_API const char* TLX_KEYER_BOARD_CAPABILITY_ToString(uint32_t id);

#ifdef __cplusplus
}
#endif

/* clang-format on */

#endif /* TESSALINE_TESSALINE_H */
