#include <gtest/gtest.h>

#include "launcher/address_rules.h"
#include "launcher/addresses.h"

namespace qvel {
namespace {

struct AddressCase {
    const char* address;
    AddressKind kind;
    bool valid;
    AddressRule brokenRule;  // the first rule broken when not valid
};

constexpr AddressKind https = AddressKind::httpsHostName;
constexpr AddressKind http = AddressKind::httpIpv4;

const AddressCase kCases[] = {
    {"https://www.example.com", https, true, {}},
    {"https://app-1.example.com", https, true, {}},
    {"https://localhost", https, true, {}},
    {"http://192.0.2.10", http, true, {}},
    {"http://0.0.0.0", http, true, {}},
    {"http://255.255.255.255", http, true, {}},
    {"https://www.example.com/", https, false, AddressRule::hostOnly},
    {"https://www.example.com:443", https, false, AddressRule::hostOnly},
    {"https://user@www.example.com", https, false, AddressRule::hostOnly},
    {"https://www.example.com?x", https, false, AddressRule::hostOnly},
    {"https://www.example.com#x", https, false, AddressRule::hostOnly},
    {"https://", https, false, AddressRule::hostOnly},
    {"http://www.example.com", https, false, AddressRule::scheme},
    {"HTTPS://www.example.com", https, false, AddressRule::scheme},
    {"www.example.com", https, false, AddressRule::scheme},
    {"https://192.0.2.10", http, false, AddressRule::scheme},
    {"https://www.exa mple.com", https, false, AddressRule::noSpecialCharacter},
    {"https://www.example.com\t", https, false, AddressRule::plainAscii},
    {"https://a\"b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a&b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a|b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a<b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a>b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a^b.com", https, false, AddressRule::noSpecialCharacter},
    {"https://a%41.com", https, false, AddressRule::noSpecialCharacter},
    {"https://b\xC3\xBC" "cher.de", https, false, AddressRule::plainAscii},
    {"https://192.0.2.10", https, false, AddressRule::hostForm},
    {"https://-bad.example.com", https, false, AddressRule::hostForm},
    {"https://a..b", https, false, AddressRule::hostForm},
    {"https://under_score.com", https, false, AddressRule::hostForm},
    {"http://192.0.2", http, false, AddressRule::hostForm},
    {"http://192.0.2.256", http, false, AddressRule::hostForm},
    {"http://192.0.2.010", http, false, AddressRule::hostForm},
    {"http://192.0.2.10.1", http, false, AddressRule::hostForm},
    {"http://example.com", http, false, AddressRule::hostForm},
    {"http://[::1]", http, false, AddressRule::hostOnly},
};

TEST(AddressRules, AcceptsTheFormsAndNamesTheFirstBrokenRule) {
    const AddressRule order[] = {AddressRule::plainAscii, AddressRule::noSpecialCharacter, AddressRule::scheme,
                                 AddressRule::hostOnly, AddressRule::hostForm};
    for (const AddressCase& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isValidAddress(c.address, c.kind), c.valid);
        if (c.valid) continue;
        for (AddressRule rule : order) {
            if (breaksRule(c.address, c.kind, rule)) {
                EXPECT_EQ(static_cast<int>(rule), static_cast<int>(c.brokenRule));
                break;
            }
        }
    }
}

TEST(AddressRules, ConfiguredAddressesHaveTheirForms) {
    EXPECT_TRUE(isValidAddress(kProbeAddress, AddressKind::httpsHostName));
    EXPECT_TRUE(isValidAddress(kPublicAddress, AddressKind::httpsHostName));
    EXPECT_TRUE(isValidAddress(kFallbackAddress, AddressKind::httpIpv4));
}

}  // namespace
}  // namespace qvel
