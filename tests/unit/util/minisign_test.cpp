/*
 * Signs messages with throwaway key pairs and feeds the resulting texts through parsing and then
 * verification, expecting both the good and the damaged ones to be judged correctly. Damage comes
 * at two levels: texts that must already fail to parse, and well-formed signatures that parse but
 * must not verify. The tests cover both signature kinds, prehashed (the signature is over a
 * digest) and legacy (over the message itself). The last test swaps the test signer for the
 * installed minisign program, so that the parser and verifier are not only measured against this
 * project's own idea of the format.
 */
#include "util/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "minisign_test_signer.h"
#include "support/temp_dir.h"
#include "util/process.h"

namespace {

using util::minisign::Failure;
namespace ms = util::minisign;

// The explicit length of 20 keeps the zero byte and the two bytes after it; a plain literal would
// stop after the 17 letters and spaces. The messages thus also cover binary data.
const std::string kMessage("the package bytes\x00\x01\xff", 20), kOther = "the package byteS";

// Replaces the trusted comment line of a signature file.
std::string with_trusted_comment(const std::string& sig, const std::string& comment) {
  // The global signature on the last line is copied unchanged. It was made over the old comment,
  // so the result still parses but must fail verification.
  std::istringstream in(sig);
  std::string out, line;
  while (std::getline(in, line))
    out += (line.starts_with("trusted comment: ") ? "trusted comment: " + comment : line) + "\n";
  return out;
}

TEST(Minisign, VerifiesPrehashedAndLegacyAndRejectsTampering) {
  minisign_test::Signer signer, stranger;
  auto key = ms::parse_public_key(signer.public_key_text());
  ASSERT_TRUE(key);
  struct Case {
    const char* name;
    std::string signature, message;
    bool ok;
  } cases[] = {
      {"prehashed", signer.sign(kMessage, true), kMessage, true},
      {"legacy", signer.sign(kMessage, false), kMessage, true},
      {"tampered message (prehashed)", signer.sign(kMessage, true), kOther, false},
      {"tampered message (legacy)", signer.sign(kMessage, false), kOther, false},
      {"tampered trusted comment",
       with_trusted_comment(signer.sign(kMessage), "timestamp:1\tfile:evil"), kMessage, false},
      {"other key, other id", stranger.sign(kMessage), kMessage, false},
      {"empty message", signer.sign(""), "", true},
  };
  // Parsing has to succeed even for the bad cases, which proves that the refusal comes from verify
  // and not from a malformed text.
  for (const auto& c : cases) {
    auto sig = ms::parse_signature(c.signature);
    ASSERT_TRUE(sig) << c.name;
    EXPECT_EQ(ms::verify(*key, *sig, c.message), c.ok) << c.name;
  }
  // Same key id but another key: the id matches, the signature does not.
  minisign_test::Signer impostor;
  impostor.key_id = signer.key_id;
  auto sig = ms::parse_signature(impostor.sign(kMessage));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(ms::verify(*key, *sig, kMessage));
  // Right key, but the signature names another key id.
  minisign_test::Signer renamed = signer;
  // Flipping one bit in a copy leaves the key pair as it was. The signature is mathematically
  // valid for the key, so only the comparison of ids can refuse it.
  renamed.key_id[0] ^= 1;
  sig = ms::parse_signature(renamed.sign(kMessage));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(ms::verify(*key, *sig, kMessage));
}

TEST(Minisign, APrehashFedInPiecesStandsForTheMessage) {
  minisign_test::Signer signer;
  auto key = ms::parse_public_key(signer.public_key_text()).value();
  auto sig = ms::parse_signature(signer.sign(kMessage)).value();
  // The length comes from size(), so the view covers the bytes after the embedded zero too.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kMessage.data()),
                                            kMessage.size());
  ms::Prehasher hasher;
  // The 20 bytes go in as 7 and 13; the digest must not depend on where the message is cut.
  hasher.update(bytes.first(7));
  hasher.update(bytes.subspan(7));
  const ms::Prehash digest = hasher.finish();
  EXPECT_TRUE(ms::verify(key, sig, bytes, &digest));
  ms::Prehash wrong = digest;
  // The message passed along is still the right one, so a failure here shows that verify uses the
  // digest it is given and does not hash the bytes again.
  wrong[0] ^= 1;
  EXPECT_FALSE(ms::verify(key, sig, bytes, &wrong));
  // A legacy signature reads the message itself.
  auto legacy = ms::parse_signature(signer.sign(kMessage, false)).value();
  EXPECT_TRUE(ms::verify(key, legacy, bytes, &wrong));
}

TEST(Minisign, RejectsMalformedTexts) {
  minisign_test::Signer signer;
  const std::string key_text = signer.public_key_text();
  // Everything after the first line break, so the key line keeps its own line break.
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  EXPECT_TRUE(ms::parse_public_key(key_line));  // the bare key line
  EXPECT_TRUE(
      ms::parse_public_key(key_text.substr(0, key_text.size() - 1)));  // no final line break
  // A key decodes to 42 bytes: a 2-byte tag, an 8-byte id and 32 key bytes. Hence 42 times 'A' has
  // the right length but a wrong tag, and 40 bytes are two short. The last two texts have a wrong
  // comment prefix and a surplus third line.
  for (const std::string& bad :
       {std::string(""), std::string("untrusted comment: x\n"),
        std::string("untrusted comment: x\nnot base64!\n"),
        std::string("untrusted comment: x\n") + util::base64_encode(std::string(42, 'A')) + "\n",
        std::string("untrusted comment: x\n") + util::base64_encode(std::string(40, 'E')) + "\n",
        std::string("comment: x\n") + key_line, key_text + "extra\n"})
    EXPECT_EQ(ms::parse_public_key(bad).error(), Failure::InvalidKey) << bad;

  const std::string sig = signer.sign(kMessage);
  std::vector<std::string> lines;
  std::istringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> v) {
    std::string out;
    for (auto& l : v) out += l + "\n";
    return out;
  };
  // Works on a copy of the lines, so each bad text differs from a valid signature in exactly one
  // line.
  auto replaced = [&](std::size_t i, std::string text) {
    auto v = lines;
    v[i] = std::move(text);
    return join(v);
  };
  // The signature line decodes to 74 bytes (tag 2, id 8, signature 64): "Ex" plus 72 has that
  // length but an unknown tag. The global signature needs 64 bytes, so 63 is one short. Swapped
  // comment prefixes and a missing fourth line are refused as well.
  for (const std::string& bad :
       {std::string(""), join({lines[0], lines[1], lines[2]}), replaced(1, "@@@@"),
        replaced(3, "@@@@"), replaced(2, "untrusted comment: x"), replaced(0, "trusted comment: x"),
        replaced(1, util::base64_encode("Ex" + std::string(72, 'a'))),
        replaced(3, util::base64_encode(std::string(63, 'a')))})
    EXPECT_EQ(ms::parse_signature(bad).error(), Failure::InvalidSignature) << bad;
  EXPECT_TRUE(ms::parse_signature(sig.substr(0, sig.size() - 1)));
}

// A vector made by Debian's minisign program, when it is installed.
TEST(Minisign, VerifiesTheMinisignProgramsSignatures) {
  const std::string program = "/usr/bin/minisign";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  const test_support::TempDir temp("minisign-vector");
  const std::filesystem::path& dir = temp.path();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(dir / "package", std::ios::binary) << kMessage;
  auto run = [&](std::vector<std::string> argv) {
    util::SpawnOptions options;
    options.argv = std::move(argv);
    options.cwd = dir;
    auto child = util::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = util::wait_child(child->pid);
    ASSERT_TRUE(status && status->exited && status->code == 0);
  };
  // Without -W the program would ask for a password and the test could not run unattended.
  run({program, "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  run({program, "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "package").string()});
  // The -l option asks for a legacy signature; -x gives it its own file, so the prehashed
  // package.minisig from the step before is kept.
  run({program, "-S", "-l", "-s", (dir / "key.sec").string(), "-m", (dir / "package").string(),
       "-x", (dir / "legacy.minisig").string()});
  auto read = [&](const char* name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto key = ms::parse_public_key(read("key.pub"));
  ASSERT_TRUE(key);
  for (const char* name : {"package.minisig", "legacy.minisig"}) {
    auto sig = ms::parse_signature(read(name));
    ASSERT_TRUE(sig) << name;
    EXPECT_TRUE(ms::verify(*key, *sig, kMessage)) << name;
    EXPECT_FALSE(ms::verify(*key, *sig, kOther)) << name;
  }
}

}  // namespace
