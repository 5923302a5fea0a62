// The server text as a table: what each form names, and the texts that name nothing.
#include "core/server_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovik {
namespace {

struct AddressCase {
  const char* name;
  std::string text;
  std::optional<ServerAddress> expected;  // nothing: malformed
};

ServerAddress Plain(std::string host, std::uint16_t port = 110) {
  return {std::move(host), port, TlsMode::none};
}
ServerAddress Implicit(std::string host, std::uint16_t port = 995) {
  return {std::move(host), port, TlsMode::implicit};
}
ServerAddress StartTls(std::string host, std::uint16_t port = 110) {
  return {std::move(host), port, TlsMode::startTls};
}
ServerAddress Imaps(std::string host, std::uint16_t port = 993) {
  return {std::move(host), port, TlsMode::implicit, MailProtocol::imap};
}
ServerAddress Imap(std::string host, std::uint16_t port = 143) {
  return {std::move(host), port, TlsMode::startTls, MailProtocol::imap};
}

// A name of exactly 254 bytes, as the settings file and the dialog keep at most.
const std::string kLongName = std::string(250, 'a') + ".org";

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, ParsesAsTheTableSays) {
  const AddressCase& c = GetParam();
  const std::optional<ServerAddress> got = ParseServerAddress(c.text);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << "'" << c.text << "'";
  if (!got) return;
  EXPECT_EQ(got->host, c.expected->host);
  EXPECT_EQ(got->port, c.expected->port);
  EXPECT_EQ(static_cast<int>(got->tls), static_cast<int>(c.expected->tls));
  EXPECT_EQ(static_cast<int>(got->protocol), static_cast<int>(c.expected->protocol));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressTable,
    ::testing::Values(
        // A bare text is the host exactly as written, on port 110: today's meaning.
        AddressCase{"name", "pop.example.org", Plain("pop.example.org")},
        AddressCase{"nameWithSpaces", " Mail.Example.ORG ", Plain(" Mail.Example.ORG ")},
        AddressCase{"ipv4", "192.0.2.7", Plain("192.0.2.7")},
        AddressCase{"ipv6Bare", "::1", Plain("::1")},
        AddressCase{"ipv6BareLong", "2001:db8::25:1", Plain("2001:db8::25:1")},
        AddressCase{"empty", "", Plain("")}, AddressCase{"nameAt254", kLongName, Plain(kLongName)},
        // Ports and brackets.
        AddressCase{"nameAndPort", "pop.example.org:1110", Plain("pop.example.org", 1110)},
        AddressCase{"ipv4AndPort", "127.0.0.1:995", Plain("127.0.0.1", 995)},
        AddressCase{"ipv6Brackets", "[::1]", Plain("::1")},
        AddressCase{"ipv6BracketsPort", "[2001:db8::1]:2110", Plain("2001:db8::1", 2110)},
        AddressCase{"portHighest", "h:65535", Plain("h", 65535)},
        AddressCase{"portLeadingZero", "h:0110", Plain("h", 110)},
        AddressCase{"nameAt254WithPort", kLongName.substr(0, 250) + ":995",
                    Plain(kLongName.substr(0, 250), 995)},
        // Schemes.
        AddressCase{"pop3s", "pop3s://pop.example.com", Implicit("pop.example.com")},
        AddressCase{"pop3sPort", "pop3s://pop.example.com:1995", Implicit("pop.example.com", 1995)},
        AddressCase{"pop3sSlash", "pop3s://pop.example.com/", Implicit("pop.example.com")},
        AddressCase{"pop3sUpper", "POP3S://pop.example.com", Implicit("pop.example.com")},
        AddressCase{"pop3sIpv6", "pop3s://[::1]", Implicit("::1")},
        AddressCase{"pop3sIpv6Port", "pop3s://[fe80::1]:9950", Implicit("fe80::1", 9950)},
        AddressCase{"pop3sIpv4", "pop3s://127.0.0.3", Implicit("127.0.0.3")},
        AddressCase{"pop3", "pop3://pop.example.com", StartTls("pop.example.com")},
        AddressCase{"pop3Port", "pop3://pop.example.com:2110", StartTls("pop.example.com", 2110)},
        AddressCase{"pop3At254", "pop3s://" + kLongName.substr(0, 246),
                    Implicit(kLongName.substr(0, 246))},
        AddressCase{"imaps", "imaps://imap.example.com", Imaps("imap.example.com")},
        AddressCase{"imapsPort", "imaps://imap.example.com:1993", Imaps("imap.example.com", 1993)},
        AddressCase{"imapsSlash", "imaps://imap.example.com/", Imaps("imap.example.com")},
        AddressCase{"imapsUpper", "IMAPS://imap.example.com", Imaps("imap.example.com")},
        AddressCase{"imapsIpv6Port", "imaps://[::1]:9993", Imaps("::1", 9993)},
        AddressCase{"imap", "imap://imap.example.com", Imap("imap.example.com")},
        AddressCase{"imapPort", "imap://imap.example.com:2143", Imap("imap.example.com", 2143)},
        AddressCase{"imapIpv4", "imap://127.0.0.1", Imap("127.0.0.1")},
        // A plain host:port stays POP3 whatever the port.
        AddressCase{"plainOnImapsPort", "imap.example.com:993", Plain("imap.example.com", 993)},
        // Malformed: nothing is looked up.
        AddressCase{"portEmpty", "pop.example.org:", std::nullopt},
        AddressCase{"portZero", "pop.example.org:0", std::nullopt},
        AddressCase{"portTooBig", "pop.example.org:65536", std::nullopt},
        AddressCase{"portSixDigits", "pop.example.org:000110", std::nullopt},
        AddressCase{"portLetters", "pop.example.org:pop3", std::nullopt},
        AddressCase{"portSigned", "pop.example.org:+110", std::nullopt},
        AddressCase{"portSpace", "pop.example.org: 110", std::nullopt},
        AddressCase{"hostEmptyWithPort", ":110", std::nullopt},
        AddressCase{"bracketUnclosed", "[::1", std::nullopt},
        AddressCase{"bracketUnclosedPort", "[::1:110", std::nullopt},
        AddressCase{"bracketEmpty", "[]:110", std::nullopt},
        AddressCase{"bracketJunkAfter", "[::1]x", std::nullopt},
        AddressCase{"bracketPortEmpty", "[::1]:", std::nullopt},
        AddressCase{"bracketStray", "pop]example", std::nullopt},
        AddressCase{"bracketNested", "[[::1]]", std::nullopt},
        AddressCase{"schemeUnknown", "pop2://pop.example.com", std::nullopt},
        AddressCase{"schemeImap4", "imap4://imap.example.com", std::nullopt},
        AddressCase{"imapsNoHost", "imaps://", std::nullopt},
        AddressCase{"imapPath", "imap://imap.example.com/INBOX", std::nullopt},
        AddressCase{"imapUserInfo", "imaps://me@imap.example.com", std::nullopt},
        AddressCase{"schemeEmpty", "://pop.example.com", std::nullopt},
        AddressCase{"schemeNoHost", "pop3s://", std::nullopt},
        AddressCase{"schemeOnlyPort", "pop3s://:995", std::nullopt},
        AddressCase{"schemePath", "pop3s://pop.example.com/inbox", std::nullopt},
        AddressCase{"schemeUserInfo", "pop3s://me@pop.example.com", std::nullopt},
        AddressCase{"schemeUserInfoPort", "pop3s://me@pop.example.com:995", std::nullopt},
        AddressCase{"schemePathBeforePort", "pop3://pop.example.com/x:110", std::nullopt},
        AddressCase{"schemePathInBrackets", "pop3s://[::1/x]:995", std::nullopt},
        AddressCase{"schemeBadPort", "pop3://pop.example.com:99999", std::nullopt},
        AddressCase{"schemeIpv6Unbracketed", "pop3s://::1", Implicit("::1")},
        AddressCase{"schemeAt254BadPort", "pop3s://" + kLongName.substr(0, 240) + ":9x",
                    std::nullopt}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tovik
