// Tagged-event measurements through the TCG2 protocol.
#include "uefi_stub/tpm_measure.h"

#include "fake_tcg2.h"
#include "uefi_fake/fake_firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Takes the head by value, so the caller's literal bytes can be extended in place; the text is
// followed by its terminator, which the record's sizes include.
bytes concat(bytes head, const std::string &text)
{
    head.insert(head.end(), text.begin(), text.end());
    head.push_back(0);
    return head;
}

TEST(MeasureIntoTpm, HandsTheBlockAndTheTaggedEventRecord)
{
    struct Case {
        uint32_t event_index;
        bytes record;
    };
    // The first field is the size of the whole record: 26 bytes ahead of the text, 12 characters
    // and the terminator make 39. The last field before the text counts the text with its
    // terminator, 13 here. In the second record these are 26 + 25 + 1 = 52 and 26.
    const Case cases[] = {
        {MEASURED_EVENT_INITRD,
         concat({39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F, 13, 0, 0, 0},
                "Tovak initrd")},
        {MEASURED_EVENT_LOAD_OPTIONS,
         concat({52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xED, 0x22, 0x3B, 0x8F, 26, 0, 0, 0},
                "LOADED_IMAGE::LoadOptions")},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        fake::FakeTcg2 tpm;
        firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        const bytes block = {1, 0, 2, 0, 0, 3, 0xFF};

        EXPECT_EQ(measure_into_tpm(block.data(), block.size(), c.event_index), EFI_SUCCESS);

        ASSERT_EQ(tpm.measurements().size(), 1u);
        const auto &m = tpm.measurements()[0];
        EXPECT_EQ(m.flags, 0u);
        EXPECT_EQ(m.data, block);
        EXPECT_EQ(m.event, c.record) << "event " << c.event_index;
        // A single allocation of exactly the record's size; the next line shows that it was
        // released again.
        EXPECT_EQ(firmware.pool_allocation_sizes(), std::vector<UINTN>{c.record.size()});
        EXPECT_TRUE(firmware.pool_blocks().empty());
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

TEST(MeasureIntoTpm, WithoutATpmIsUnsupportedAndSilent)
{
    fake::FakeFirmware firmware;
    const uint8_t block[4] = {};
    EXPECT_EQ(measure_into_tpm(block, sizeof block, MEASURED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(firmware.console_utf8(), "");
    // The protocol is looked up before the record is built, so a machine without it costs no pool
    // memory.
    EXPECT_EQ(firmware.calls(fake::Service::AllocatePool), 0u);
}

TEST(MeasureIntoTpm, FailuresWarnWithTheIndexAndStatusAndLeaveNoRecord)
{
    struct Case {
        bool fail_pool;
        EFI_STATUS tpm_answer;
        uint32_t event_index;
        EFI_STATUS expected;
        size_t measurements;
        const char *message;
    };
    // EFI_DEVICE_ERROR is error code 7 and EFI_OUT_OF_RESOURCES code 9, each printed with the
    // error bit set. The measurement count is 1 even when the protocol answers with an error,
    // because the fake records the call; it is 0 when the pool refuses, since the protocol is then
    // not reached.
    const Case cases[] = {
        {false, EFI_DEVICE_ERROR, MEASURED_EVENT_LOAD_OPTIONS, EFI_DEVICE_ERROR, 1,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n"},
        {false, EFI_DEVICE_ERROR, MEASURED_EVENT_INITRD, EFI_DEVICE_ERROR, 1,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n"},
        {true, EFI_SUCCESS, MEASURED_EVENT_INITRD, EFI_OUT_OF_RESOURCES, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n"},
    };
    for (const Case &c : cases) {
        fake::FakeFirmware firmware;
        fake::FakeTcg2 tpm;
        tpm.answer(c.tpm_answer);
        firmware.install_protocol(EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
        if (c.fail_pool) {
            // Only the first pool request fails, which is the one for the event record.
            firmware.fail_call(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
        }
        const uint8_t block[3] = {7, 8, 9};

        EXPECT_EQ(measure_into_tpm(block, sizeof block, c.event_index), c.expected);

        EXPECT_EQ(tpm.measurements().size(), c.measurements);
        EXPECT_EQ(firmware.console_utf8(), c.message);
        EXPECT_TRUE(firmware.pool_blocks().empty());
        // Each record that was handed over is freed once, also after an error, and nothing is
        // freed when the allocation itself failed.
        EXPECT_EQ(firmware.calls(fake::Service::FreePool), c.measurements);
    }
}

}  // namespace
