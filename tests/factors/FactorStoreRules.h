// The rules every factor store keeps, for each implementation's test: each
// TOTP step, recovery code and passkey counter is taken once, a credential id
// belongs to one user, and a user's factors go together.
#pragma once

#include <gtest/gtest.h>

#include <quelm/core/FactorStore.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::test_support {

inline void CheckFactorStoreRules(TzelFactorStore& store) {
  EXPECT_FALSE(store.AcceptTotpStep("anna", 5)) << "no factor";
  store.SetTotp("anna", {"sealed", std::nullopt});
  EXPECT_TRUE(store.AcceptTotpStep("anna", 5));
  EXPECT_FALSE(store.AcceptTotpStep("anna", 5));
  EXPECT_FALSE(store.AcceptTotpStep("anna", 4));
  EXPECT_TRUE(store.AcceptTotpStep("anna", 6));
  EXPECT_EQ(store.Totp("anna")->LastStep, 6);
  store.SetTotp("anna", {"resealed", 2});
  EXPECT_EQ(store.Totp("anna")->SealedSecret, "resealed");
  EXPECT_EQ(store.Totp("anna")->LastStep, 2);
  EXPECT_EQ(store.Totp("bob"), std::nullopt);

  store.SetRecoveryCodes("anna", {"h1", "h2"});
  EXPECT_TRUE(store.UseRecoveryCode("anna", "h2"));
  EXPECT_FALSE(store.UseRecoveryCode("anna", "h2"));
  EXPECT_FALSE(store.UseRecoveryCode("bob", "h1"));
  const std::vector<TzelRecoveryCode> codes = store.RecoveryCodes("anna");
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].Hash, "h1");
  EXPECT_FALSE(codes[0].Used);
  EXPECT_TRUE(codes[1].Used);
  store.SetRecoveryCodes("anna", {"h3"});
  ASSERT_EQ(store.RecoveryCodes("anna").size(), 1u);
  EXPECT_FALSE(store.RecoveryCodes("anna")[0].Used);

  store.AddPasskey("anna", {"id", "key", TzelCoseAlgorithm::EdDSA, 0});
  EXPECT_THROW(store.AddPasskey("bob", {"id", "key2", TzelCoseAlgorithm::EdDSA, 0}), EUserError);
  EXPECT_TRUE(store.AdvancePasskeyCounter("anna", "id", 0)) << "an authenticator without a counter";
  EXPECT_TRUE(store.AdvancePasskeyCounter("anna", "id", 3));
  EXPECT_FALSE(store.AdvancePasskeyCounter("anna", "id", 3));
  EXPECT_FALSE(store.AdvancePasskeyCounter("anna", "id", 0));
  EXPECT_FALSE(store.AdvancePasskeyCounter("bob", "id", 9));

  store.RemoveAll("anna");
  EXPECT_EQ(store.Totp("anna"), std::nullopt);
  EXPECT_TRUE(store.RecoveryCodes("anna").empty());
  EXPECT_TRUE(store.Passkeys("anna").empty());
  // Binary ids and keys come back as they went in.
  const std::string id("\0\xff\x01id", 5), key("\x80\0key", 5);
  store.AddPasskey("carl", {id, key, TzelCoseAlgorithm::ES256, 7});
  ASSERT_EQ(store.Passkeys("carl").size(), 1u);
  EXPECT_EQ(store.Passkeys("carl")[0].CredentialId, id);
  EXPECT_EQ(store.Passkeys("carl")[0].PublicKey, key);
  EXPECT_EQ(store.Passkeys("carl")[0].Algorithm, TzelCoseAlgorithm::ES256);
  EXPECT_EQ(store.Passkeys("carl")[0].Counter, 7u);
  store.RemovePasskey("carl", id);
  EXPECT_TRUE(store.Passkeys("carl").empty());
}

}  // namespace quelm::test_support
