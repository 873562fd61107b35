// The target guard as a table: every refusal text, the allow-list matching
// rules and the addresses counted as link-local or metadata.

#include <gtest/gtest.h>

#include "fhir/detail.h"

namespace orvo::fhir {
namespace {

TEST(FhirGuard, RefusesOrAllowsTargets) {
  const std::vector<std::string> allowed = {"fhir.praxis.local", "aps.praxis.local:16567",
                                            "https://secure.praxis.local:9443/fhir", "169.254.169.254",
                                            "10.0.0.5", "  "};
  struct Case {
    const char* base;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"https://fhir.praxis.local/fhir", nullptr},
      {"  https://FHIR.Praxis.Local:8443/fhir/  ", nullptr},  // no port in the entry: any port
      {"https://aps.praxis.local:16567/aps/fhir", nullptr},
      {"https://secure.praxis.local:9443/", nullptr},
      {"https://10.0.0.5/fhir", nullptr},
      {"http://fhir.praxis.local/fhir", "fhirBasisUrl muss https sein"},
      {"ftp://fhir.praxis.local/", "fhirBasisUrl muss https sein"},
      {"HTTP://fhir.praxis.local/", "fhirBasisUrl muss https sein"},
      {"not a url", "fhirBasisUrl ist keine gueltige URL"},
      {"https://", "fhirBasisUrl ist keine gueltige URL"},
      {"/fhir/Patient", "fhirBasisUrl ist keine gueltige URL"},
      // User info that dresses another host up as an allowed one.
      {"https://fhir.praxis.local@evil.example/fhir", "fhirBasisUrl ist keine gueltige URL"},
      {"https://fhir.praxis.local:x@evil.example/", "fhirBasisUrl ist keine gueltige URL"},
      {"https://user@fhir.praxis.local/", "fhirBasisUrl ist keine gueltige URL"},
      // Link-local and metadata addresses, even when listed.
      {"https://169.254.169.254/latest/meta-data", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://169.254.1.2:443/", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://[fe80::1]/fhir", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://[::ffff:169.254.169.254]/", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      {"https://[fd00:ec2::254]/", "fhirBasisUrl-Ziel ist nicht erlaubt (link-local/Metadata)"},
      // An entry with a port does not match another port or no port.
      {"https://aps.praxis.local/aps/fhir", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"https://aps.praxis.local:16568/", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"https://secure.praxis.local/fhir", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"https://evil.example/fhir", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"https://fhir.praxis.local.evil.example/", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
      {"https://10.0.0.50/", "fhirBasisUrl-Ziel steht nicht auf der Allowlist"},
  };
  for (const auto& c : cases) {
    auto got = assertFhirBaseAllowed(c.base, allowed);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.base << ": " << got.error().Message;
      continue;
    }
    // Stops the test here when the target was allowed, since there would be no error to read
    // below.
    ASSERT_FALSE(got) << c.base;
    EXPECT_EQ(got.error().Message, c.refusal) << c.base;
    EXPECT_EQ(got.error().Status, 400) << c.base;
  }
}

TEST(FhirGuard, EmptyAllowListRefusesEveryTarget) {
  // The second list has four entries, but none yields a host: a blank, an empty text, a port alone
  // and a scheme alone. It must count as empty and be refused with the same message.
  for (const auto& allowed : {std::vector<std::string>{}, std::vector<std::string>{" ", "", ":443", "https://"}}) {
    auto got = assertFhirBaseAllowed("https://fhir.praxis.local/fhir", allowed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "Keine erlaubten FHIR-Hosts konfiguriert — Ziel abgelehnt");
  }
  // The scheme is judged before the list.
  EXPECT_EQ(assertFhirBaseAllowed("http://x/", {}).error().Message, "fhirBasisUrl muss https sein");
}

TEST(FhirGuard, NormalizesEntries) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: no entry
    const char* port;
  };
  // Entries are trimmed and lowercased, and IPv6 addresses lose their brackets. A URL without a
  // port gives an empty port, not 443, and the guard reads an empty port as any port. An entry
  // without a host gives no result at all.
  const Case cases[] = {
      {" FHIR.Praxis.Local ", "fhir.praxis.local", ""},
      {"aps.local:16567", "aps.local", "16567"},
      {"https://Aps.Local:9443/fhir", "aps.local", "9443"},
      {"https://aps.local/fhir", "aps.local", ""},
      {"https://[::1]:9443/", "::1", "9443"},
      {"", nullptr, nullptr},
      {":8443", nullptr, nullptr},
      {"https://", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto e = normalizeEntry(c.text);
    if (!c.host) {
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    // The result is dereferenced below, so a missing entry has to end the test first.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->host, c.host) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
  }
}

TEST(FhirGuard, ClassifiesConnectAddresses) {
  // The range fe80::/10 runs up to febf, so febf::1 still belongs to it and fec0::1 below does
  // not. A zone such as %eth0 is tolerated, and an IPv4-mapped address is judged by the IPv4
  // address inside it.
  for (const char* a : {"169.254.169.254", "169.254.0.1", "fe80::1", "fe80::1%eth0", "febf::1",
                        "::ffff:169.254.169.254", "fd00:ec2::254"})
    EXPECT_TRUE(isLinkLocalAddress(a)) << a;
  for (const char* a : {"127.0.0.1", "10.0.0.5", "169.253.255.255", "169.255.0.1", "::1", "fec0::1",
                        "::ffff:10.0.0.1", "fd00:ec2::253", "not-an-address", ""})
    EXPECT_FALSE(isLinkLocalAddress(a)) << a;
}

}  // namespace
}  // namespace orvo::fhir
