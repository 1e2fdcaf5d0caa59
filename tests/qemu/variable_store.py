"""An AAVMF32 variable file holding chosen authenticated variables, written as the firmware formats its flash.

The shipped AAVMF32_VARS.fd is all zeros until a first boot formats it. This module writes that format itself:
the firmware volume (0xC0000 bytes), its header at offset 0 and the authenticated variable store's header at
0x48, the variables one after another from 0x64, and the fault-tolerant-write working block's header at
0x40000; every other byte of the volume is erased flash (0xFF), the rest of the file zero. A variable given
here is one the firmware finds at its start, as if it had been set and kept: no signature is checked, so PK,
KEK and db written with their attributes turn Secure Boot on with no enrolling application.
"""
import struct
import uuid
import zlib


def guid(text):
    """A GUID as the firmware stores it: the first three fields little-endian."""
    return uuid.UUID(text).bytes_le


EFI_GLOBAL_VARIABLE = guid("8be4df61-93ca-11d2-aa0d-00e098032b8c")
EFI_IMAGE_SECURITY_DATABASE = guid("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
# EDK2's own switch: with "SecureBootEnable" 0 the firmware keeps Secure Boot off while a PK is enrolled.
EDK2_SECURE_BOOT_ENABLE = guid("f0a30bc7-af08-4556-99c4-001009c93a44")

NV_NON_VOLATILE, NV_BOOTSERVICE, NV_RUNTIME, NV_TIME_BASED_AUTH = 0x1, 0x2, 0x4, 0x20
AUTHENTICATED_KEY_ATTRIBUTES = NV_NON_VOLATILE | NV_BOOTSERVICE | NV_RUNTIME | NV_TIME_BASED_AUTH  # 0x27

VOLUME_SIZE = 0xC0000
VARIABLE_AREA = 0x40000  # the volume header and the variable store
WORKING_BLOCK, WORKING_BLOCK_SIZE = 0x40000, 0x40000  # then the spare block, erased
ERASED = 0xFF

# Firmware volume header: zero vector, file-system GUID, length, "_FVH", attributes, header length, checksum,
# extended-header offset, reserved, revision, then the block map (one entry and its terminator).
VOLUME_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
BLOCK_MAP = struct.Struct("<IIII")
VOLUME_HEADER_SIZE = VOLUME_HEADER.size + BLOCK_MAP.size
assert VOLUME_HEADER.size == 0x38 and VOLUME_HEADER_SIZE == 0x48
NV_DATA_VOLUME = guid("fff12b8d-7696-4c8b-a985-2747075b4f50")
VOLUME_ATTRIBUTES = 0x00000E36
VOLUME_REVISION = 2
BLOCKS, BLOCK_SIZE = 0x100, 0x40000

# Variable store header: format GUID, size, format (0x5A: formatted), state (0xFE: healthy), reserved.
STORE_HEADER = struct.Struct("<16sIBBHI")
assert STORE_HEADER.size == 0x1C
AUTHENTICATED_STORE = guid("aaf32c78-947b-439a-a180-2e144ec37792")
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE

# Authenticated variable header: start id 0x55AA, state (0x3F: added), reserved, attributes, monotonic count,
# time stamp (EFI_TIME), public-key index, name size, data size, vendor GUID; then the UTF-16 name with its NUL
# and the data, and the next header at a 4-byte boundary.
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
assert VARIABLE_HEADER.size == 60
VARIABLE_START_ID, VARIABLE_ADDED = 0x55AA, 0x3F
FIRST_VARIABLE = VOLUME_HEADER_SIZE + STORE_HEADER.size
assert FIRST_VARIABLE == 0x64

# Fault-tolerant-write working block header: signature GUID, CRC-32, state byte (valid), reserved, queue size.
# The CRC covers the header with the CRC field and the state byte erased.
WORKING_HEADER = struct.Struct("<16sIB3sQ")
assert WORKING_HEADER.size == 0x20
WORKING_BLOCK_SIGNATURE = guid("9e58292b-7c68-497d-a0ce-6500fd9f1b95")
WORKING_BLOCK_VALID = 0xFE


def volume_header():
    header = bytearray(VOLUME_HEADER.pack(bytes(16), NV_DATA_VOLUME, VOLUME_SIZE, b"_FVH", VOLUME_ATTRIBUTES,
                                          VOLUME_HEADER_SIZE, 0, 0, 0, VOLUME_REVISION) +
                       BLOCK_MAP.pack(BLOCKS, BLOCK_SIZE, 0, 0))
    checksum = -sum(struct.unpack("<%dH" % (len(header) // 2), header)) & 0xFFFF
    struct.pack_into("<H", header, 0x32, checksum)  # the header's 16-bit words add up to 0
    return bytes(header)


def variable_record(name, vendor, attributes, data):
    encoded = (name + "\0").encode("utf-16-le")
    record = VARIABLE_HEADER.pack(VARIABLE_START_ID, VARIABLE_ADDED, 0, attributes, 0, bytes(16), 0,
                                  len(encoded), len(data), vendor) + encoded + data
    return record + bytes([ERASED]) * (-len(record) % 4)


def working_block_header():
    reserved, queue = bytes([ERASED]) * 3, WORKING_BLOCK_SIZE - WORKING_HEADER.size
    erased = WORKING_HEADER.pack(WORKING_BLOCK_SIGNATURE, 0xFFFFFFFF, ERASED, reserved, queue)
    return WORKING_HEADER.pack(WORKING_BLOCK_SIGNATURE, zlib.crc32(erased), WORKING_BLOCK_VALID, reserved, queue)


def write_variable_file(path, file_size, variables):
    """Writes a variable file of file_size bytes holding `variables`: (name, vendor GUID bytes, attributes,
    data) each."""
    volume = bytearray([ERASED]) * VOLUME_SIZE
    volume[0:VOLUME_HEADER_SIZE] = volume_header()
    volume[VOLUME_HEADER_SIZE:FIRST_VARIABLE] = STORE_HEADER.pack(
        AUTHENTICATED_STORE, VARIABLE_AREA - VOLUME_HEADER_SIZE, STORE_FORMATTED, STORE_HEALTHY, 0, 0)
    records = b"".join(variable_record(*v) for v in variables)
    if FIRST_VARIABLE + len(records) > VARIABLE_AREA:
        raise ValueError("%d bytes of variables do not fit the store" % len(records))
    volume[FIRST_VARIABLE:FIRST_VARIABLE + len(records)] = records
    volume[WORKING_BLOCK:WORKING_BLOCK + WORKING_HEADER.size] = working_block_header()
    with open(path, "wb") as f:
        f.write(volume)
        f.truncate(file_size)
