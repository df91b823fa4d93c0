/*
 * Tests the Ed25519 signing key and its Base64 text form. Published vectors check that a 32-byte
 * seed gives the expected public key and signature. The key id must be "ed25519:" plus the SHA-256
 * hex of the public key. Verification must fail once the message changes. Seeds of any other
 * length are refused, and generated keys are fresh and can be rebuilt from their seed. Base64 must
 * round-trip, and the strict decoder refuses padding, alphabet or white-space deviations without
 * quoting the offending text in its error.
 */
#include "lumo/base/signing_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hashes.hpp"

using namespace lumo;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Reads two hex digits at a time; a trailing odd digit is skipped because the loop needs both, and
// an empty text yields an empty string.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every field is hex text; an empty message field stands for a message of zero bytes.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

class Rfc8032 : public ::testing::TestWithParam<Rfc8032Case> {};

// The test vectors of RFC 8032, section 7.1: plain Ed25519 with the seed as secret key.
TEST_P(Rfc8032, DerivesTheKeyAndSigns) {
  const Rfc8032Case& c = GetParam();
  auto key = SigningKey::from_seed(from_hex(c.seed));
  ASSERT_TRUE(key);
  // The vectors are in lowercase hex, so to_hex must write lowercase for this to match.
  EXPECT_EQ(to_hex(key->public_key()), c.public_key);
  // The id hashes the raw public key bytes, not their hex text.
  EXPECT_EQ(key->key_id(), "ed25519:" + sha256_hex(from_hex(c.public_key)));
  const std::string signature = key->sign(from_hex(c.message));
  EXPECT_EQ(to_hex(signature), c.signature);
  EXPECT_TRUE(verify_ed25519(key->public_key(), from_hex(c.message), signature));
  // One byte appended to the message must make the same signature fail.
  EXPECT_FALSE(verify_ed25519(key->public_key(), from_hex(c.message) + "x", signature));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc8032,
    ::testing::Values(
        Rfc8032Case{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
                    "f5f0595bbe24655141438e7a100b"},
        Rfc8032Case{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b"
                    "2eaeb4302aeeb00d291612bb0c00"}));

TEST(SigningKey, RefusesSeedsOfAnyOtherLengthAndGeneratesFreshKeys) {
  // Lengths on both sides of 32, along with zero and double, must all give the same error message.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    auto key = SigningKey::from_seed(std::string(size, 's'));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "Signing key must be exactly 32 bytes");
  }
  auto a = SigningKey::generate();
  auto b = SigningKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed().size(), 32u);
  EXPECT_NE(a->seed(), b->seed());
  // Rebuilding from the generated seed gives the same public key, so the public key depends only
  // on the seed.
  EXPECT_EQ(SigningKey::from_seed(a->seed())->public_key(), a->public_key());
}

TEST(KeyText, Base64RoundTrip) {
  const std::string zeros(32, '\0');
  // Thirty-two bytes form ten full groups of three plus two bytes left over, so the text is 44
  // characters ending in one padding sign.
  EXPECT_EQ(to_base64(zeros), std::string(43, 'A') + "=");
  std::string bytes;
  // The values run from 3 to 251 in steps of eight, so bytes above 127 are included as well.
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 8 + 3));  // every bit pattern position
  auto back = from_base64(to_base64(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), bytes);
  // A text of 64 bytes decodes as such; the identity manager refuses its length.
  EXPECT_EQ(from_base64(to_base64(bytes + bytes))->size(), 64u);
}

class StrictBase64 : public ::testing::TestWithParam<std::string> {};

TEST_P(StrictBase64, IsRefusedWithoutQuotingTheText) {
  auto decoded = from_base64(GetParam());
  ASSERT_FALSE(decoded) << GetParam();
  EXPECT_THAT(decoded.error().message(), HasSubstr("Invalid Base64"));
  // Inputs of four characters or fewer are too short for their first eight characters to show
  // anything, so only longer ones check the message.
  if (GetParam().size() > 4) {
    EXPECT_THAT(decoded.error().message(), Not(HasSubstr(GetParam().substr(0, 8))));
  }
}

const std::string kZeros = std::string(43, 'A') + "=";

INSTANTIATE_TEST_SUITE_P(Texts, StrictBase64,
                         ::testing::Values(std::string(43, 'A'),                   // padding left out
                                           std::string(42, 'A') + "B=",            // unused bits not zero
                                           std::string(43, 'A') + "==",            // padding too long
                                           kZeros + "\n",                          // a line break is not ignored
                                           "AAAA AAAA" + kZeros.substr(8),         // nor a blank
                                           std::string(42, 'A') + "-=",            // URL-safe alphabet
                                           std::string(42, 'A') + "_=", "!!!!"));

}  // namespace
