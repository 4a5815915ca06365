// Provider calls and the configured proxy, against a real tinyproxy on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "llm/openai_client.h"
#include "llm/testing_config.h"
#include "support/fake_provider.h"
#include "support/tinyproxy.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using testing::FakeProvider;
using testing::TempConfigRoot;
using testing::Tinyproxy;
namespace fake = testing::fake;

LLMMessage userSays(std::string text) {
  LLMMessage r;
  r.Role = "user";
  r.Content = std::move(text);
  return r;
}

// provider_ points at the loopback fake and leaves useProxy to the tests. The route a request took
// is read from what the fake recorded: a Via header naming tinyproxy means it was forwarded.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeProvider::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    provider_.providerId = "p";
    provider_.name = "fake";
    provider_.baseUrl = server_->BaseURL();
    provider_.apiKey = "sk-proxy-test-key";
    provider_.enabled = true;
  }
  TempConfigRoot root_;
  std::unique_ptr<FakeProvider> server_;
  LLMProviderConfig provider_;
};

TEST_F(ProxyTest, UseProxyGoesThroughTinyproxyWithBasicAuth) {
  auto proxy = Tinyproxy::Start("alice", "s3cret9");
  ASSERT_TRUE(proxy) << proxy.error().message();
  // The saved credentials have to match the ones tinyproxy was started with, or it refuses the
  // call.
  ASSERT_TRUE(SaveProxyConfig((*proxy)->URL(), "alice", "s3cret9"));

  provider_.useProxy = true;
  server_->OnChat(fake::ChatAnswer("via proxy"));
  auto r = askOpenAIAgentWithConfig(nullptr, provider_, "m", {userSays("hi")}, false, {});
  ASSERT_TRUE(r) << r.error().message() << "\n" << (*proxy)->Log();
  EXPECT_EQ(r->Message.Content, "via proxy");
  auto req = server_->Requests().at(0);
  EXPECT_THAT(req.Header("via"), HasSubstr("tinyproxy"));
  EXPECT_EQ(req.Header("authorization"), "Bearer sk-proxy-test-key");
  // The proxy credentials are meant for the hop to tinyproxy and must not reach the provider,
  // whereas the provider's own bearer key has to arrive unchanged.
  EXPECT_FALSE(req.HasHeader("proxy-authorization"));

  // Model listing honours the flag too.
  server_->OnModels(fake::ModelList({"m1"}));
  // The last argument is the proxy flag, passed directly here instead of being read from
  // provider_. This call is recorded at index 1, after the chat request at index 0.
  auto models = OpenAIModelListAt(provider_.baseUrl, provider_.apiKey, true);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_THAT(server_->Requests().at(1).Header("via"), HasSubstr("tinyproxy"));

  // Without the flag the proxy is not used.
  provider_.useProxy = false;
  // The proxy is still running and still configured, so a missing Via header on request 2 shows
  // that the flag alone decides the route.
  server_->OnChat(fake::ChatAnswer("direct"));
  ASSERT_TRUE(askOpenAIAgentWithConfig(nullptr, provider_, "m", {userSays("hi")}, false, {}));
  EXPECT_FALSE(server_->Requests().at(2).HasHeader("via"));
}

TEST_F(ProxyTest, WrongProxyCredentialsAreRefusedByTheProxy) {
  auto proxy = Tinyproxy::Start("alice", "right");
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE(SaveProxyConfig((*proxy)->URL(), "alice", "wrong"));
  provider_.useProxy = true;
  // Scripted so that a request slipping past the proxy would succeed and trip the ASSERT_FALSE
  // below, instead of failing for lack of an answer.
  server_->OnChat(fake::ChatAnswer("never"));
  auto r = askOpenAIAgentWithConfig(nullptr, provider_, "m", {userSays("hi")}, false, {});
  // tinyproxy answers 407 (or drops the connection while the body is still coming).
  ASSERT_FALSE(r);
  // "wrong" is the saved proxy password, which must not show up in the error text.
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("wrong")));
  // A count of zero shows the call was stopped before it reached the provider.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// Empty credentials are saved for a proxy that asks for none, and the call must still be routed
// through it.
TEST_F(ProxyTest, OpenProxyWithoutAuthentication) {
  auto proxy = Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE(SaveProxyConfig((*proxy)->URL(), "", ""));
  provider_.useProxy = true;
  server_->OnChat(fake::ChatAnswer("ok"));
  ASSERT_TRUE(askOpenAIAgentWithConfig(nullptr, provider_, "m", {userSays("hi")}, false, {}));
  EXPECT_THAT(server_->Requests().at(0).Header("via"), HasSubstr("tinyproxy"));
}

}  // namespace
}  // namespace qmt
