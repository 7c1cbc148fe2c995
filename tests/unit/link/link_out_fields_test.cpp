// VeltoLink out on a stored message whose fields fill their width without a
// NUL (another tool wrote it): the packed strings keep to their sizes with
// the NUL (date 20, names 36, subject 72), so the hub's tosser reads the
// message and the ones after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/packet.h"
#include "common/stored_msg.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

class LinkOutFields : public fx::UnitTest {
protected:
    LinkOutFields() : UnitTest("VeltoLink") {}
    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, nullptr});
        for (const char* d : {"OUTBOUND", "MAILER", "FILES", "bso"}) fx::make_dirs(dir_ / d);
        s_.outbound_path = dir_ / "OUTBOUND/";
        s_.mailer_out_path = dir_ / "MAILER/";
        s_.attach_path = dir_ / "FILES/";
        s_.bbs_address = {2, 250, 101, 0};
        s_.hub_address = {2, 250, 1, 0};
        s_.binkd_outbound = dir_ / "bso";
        s_.binkd_zone = 2;
    }
    fx::ScopedCwd cwd_{dir_.path()};
    LinkSettings s_;
    LinkRun run_{s_};
};

TEST_F(LinkOutFields, FullFieldsAreCutToTheirPackedSize) {
    StoredMessageHeader h;
    h.fromUserName.fill('F');
    h.toUserName.fill('T');
    h.subject.fill('S');
    h.dateTime.fill('D');
    h.destNet = 251;
    h.destNode = 3;
    h.origNet = 250;
    h.origNode = 101;
    h.attribute = kAttrPrivate | kAttrKillSent;
    const std::string text = "\x01INTL 2:251/3 2:250/101\rHello\r";
    fx::Bytes msg = fx::stored_message_bytes(h, text);
    fx::write_file(dir_ / "MAILER/1.MSG", msg);

    EXPECT_EQ(link_out(run_), StepResult::clean);
    // The packet the hub's flow file lists.
    const std::string flow = fx::read_text(dir_ / "bso/00fa0001.flo");
    ASSERT_EQ(flow.rfind('^', 0), 0u) << flow;
    const fx::Bytes p = fx::read_file(flow.substr(1, flow.find('\n') - 1));
    std::size_t at = kPacketHeaderSize;
    ASSERT_GT(p.size(), at + kPackedFixedSize);
    EXPECT_EQ(get_le16(&p[at]), 2);
    at += kPackedFixedSize;
    auto str = [&] {
        std::string s;
        while (at < p.size() && p[at] != 0) s += static_cast<char>(p[at++]);
        ++at;
        return s;
    };
    EXPECT_EQ(str(), std::string(19, 'D'));
    EXPECT_EQ(str(), std::string(35, 'T'));
    EXPECT_EQ(str(), std::string(35, 'F'));
    EXPECT_EQ(str(), std::string(71, 'S'));
    EXPECT_EQ(str(), text);
    EXPECT_EQ(p.size(), at + 2);  // the end word follows
}

}  // namespace
