// The help page's support commands over a running daemon: the body the page shows is the body the
// service receives, and its log excerpt hides the names this daemon knows.
#include "ui/support_bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "kit/json_tree.h"
#include "state/log.h"
#include "state/peers.h"
#include "support/test_tls.h"
#include "ui/ui_fixture.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::shown;
using test::write_file;

TEST(UiSupport, ThePreviewIsWhatTheServiceReceives) {
  test::DaemonFixtureHome home;
  test::Device local{"Escritório"};
  auto state = test::make_state(local);
  ASSERT_TRUE(remember_peer(Peer{std::string(64, 'b'), "Notebook da Bia", std::nullopt}));
  fs::create_directories(log_path().parent_path());
  write_file(log_path(), fmt::format("1 Vantiro 0.4.1 iniciando (linux)\n"
                                     "2 tovra rodando como \"Escritório\" na porta 41000 ({})\n"
                                     "3 ← Notebook da Bia em 192.168.0.12: pareado\n"
                                     "4 interface: resposta para bia@exemplo.com\n",
                                     local.identity.public_key));

  test::ScratchDir scratch;
  fs::create_directories(scratch / "www");
  auto certificates = test::make_test_certificates(scratch.path());
  test::HttpsServer server(scratch / "www", certificates);
  ASSERT_TRUE(server.running());
  write_file(scratch / "www" / "suporte.resposta", R"(201
{"ticket":{"number":77},"ack_sent":false})");

  SupportSetup setup;
  setup.endpoint = support_endpoint(server.url("/suporte"));
  setup.http.ca_file = certificates.ca_file;
  std::vector<std::string> lines;
  setup.log = [&](std::string line) { lines.push_back(std::move(line)); };
  ui::UiServices services = test::fake_ui_services();
  ui::use_support_requests(services, state, setup);
  ui::Dispatcher dispatcher(state, std::move(services));

  const std::string pedido =
      R"({"pedido":{"tipo":"bug","email":" ana@exemplo.com ","mensagem":"Não passa.",)"
      R"("idioma":"pt-BR","registro":true}})";
  auto preview = dispatcher.call("suporte_previa", "main", pedido);
  ASSERT_TRUE(preview) << preview.error();
  size_t used = 0;
  auto body = json::parse_value(*preview, used);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->kind, json::Kind::string);
  const std::string& text = body->text;
  for (const char* hidden : {"Escritório", "Notebook da Bia", "192.168.0.12", "bia@exemplo.com"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(text.find(local.identity.public_key), std::string::npos);
  EXPECT_NE(text.find(R"(2 tovra rodando como \"[oculto]\" na porta [oculto])"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(3 ← [oculto] em [ip]: pareado\n4 interface: resposta para [e-mail])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("email":"ana@exemplo.com")"), std::string::npos);

  // Lines logged after the preview do not slip into the request the user confirmed.
  {
    std::ofstream more(log_path(), std::ios::app);
    more << "5 mais uma linha\n";
  }
  EXPECT_EQ(shown(dispatcher.call("enviar_suporte", "main", pedido)),
            R"({"numero":77,"confirmacao":false})");
  EXPECT_EQ(read_file(scratch / "www" / "suporte.pedido"), text);
  EXPECT_EQ(lines, std::vector<std::string>{"suporte: pedido nº 77 enviado"});

  // Without a preview the request carries the log as it is now.
  ASSERT_TRUE(dispatcher.call("enviar_suporte", "main", pedido));
  EXPECT_NE(read_file(scratch / "www" / "suporte.pedido")->find("5 mais uma linha"),
            std::string::npos);

  // A request the service would refuse is refused by the preview too, with the same text.
  EXPECT_EQ(
      shown(dispatcher.call(
          "suporte_previa", "main",
          R"({"pedido":{"tipo":"bug","email":"ana@","mensagem":"m","idioma":"pt","registro":false}})")),
      "error: invalid_email: e-mail inválido");
  EXPECT_EQ(shown(dispatcher.call("suporte_previa", "celular-x", pedido)).substr(0, 7), "error: ");
}

}  // namespace
}  // namespace tovra
