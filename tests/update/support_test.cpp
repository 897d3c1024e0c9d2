// Support requests: the ticket body, the answers of a local https service, the log excerpt and
// what it hides.
#include "update/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "support/scratch.h"
#include "support/test_tls.h"
#include "update/build_settings.h"
#include "update/support_log.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// Fills in a request that passes the checks when the address does: kind "bug", language "pt-BR",
// and a last field of false, which means no log excerpt is asked for. Tests that care about the
// address or the message pass only those.
SupportRequest request(std::string email, std::string mensagem = "O mouse não passa.") {
  return SupportRequest{"bug", std::move(email), std::move(mensagem), "pt-BR", false};
}

// Compares the whole body as text, so the key order, the escaping and the trimming are all fixed
// here. The address loses spaces and a tab; the message loses a no-break space (U+00A0) and a
// newline, so trimming covers more than ASCII white space. "ES" comes out as "es".
TEST(SupportTicket, BodyHoldsTheTrimmedRequestWithSortedKeys) {
  SupportRequest r{"question", "  ana@exemplo.com.br\t", "\u00a0 Olá \"mundo\"\n", "ES", true};
  auto body = support_ticket_body(r, std::string("linha 1\nlinha 2"), "Linux (6.1.0) x64");
  ASSERT_TRUE(body) << body.error();
  // In these raw strings `\n` is a backslash and an n, the JSON escape, not a line break. The real
  // newline between "linha 1" and "linha 2" must therefore leave the function escaped. The version
  // is a literal too, so this text has to follow the one the body carries.
  EXPECT_EQ(*body, R"({"app_version":"0.4.1","channel":"app","email":"ana@exemplo.com.br",)"
                   R"("kind":"question","lang":"es","log":"linha 1\nlinha 2",)"
                   R"("message":"Olá \"mundo\"","os":"Linux (6.1.0) x64","product":"vantiro",)"
                   R"("website":""})");
  // Without an excerpt the key is absent.
  body = support_ticket_body(r, std::nullopt, "Linux");
  ASSERT_TRUE(body);
  // The search includes the quotes, so it looks for the key itself and not for the letters inside
  // some value.
  EXPECT_EQ(body->find("\"log\""), std::string::npos);
}

// Kinds are matched exactly: "Bug" is not "bug" and becomes "other", as an unknown word does.
// Languages are matched more loosely: case is ignored and the region dropped, so "es-MX" and "ES"
// both give "es". What is neither Portuguese nor Spanish gives "en", including an empty text and
// the lone letter "p".
TEST(SupportTicket, KindLanguageAndLimits) {
  struct Case {
    const char* name;
    // tipo and idioma go into the request; kind and lang below are what the body must say for
    // them.
    std::string tipo, idioma;
    const char* kind;
    const char* lang;
  };
  for (const Case& c : std::vector<Case>{{"known kind", "refund", "pt-BR", "refund", "pt"},
                                         {"capitalised kind", "Bug", "es-MX", "other", "es"},
                                         {"unknown kind", "elogio", "ES", "other", "es"},
                                         {"other language", "billing", "fr", "billing", "en"},
                                         {"empty language", "incident", "", "incident", "en"},
                                         {"one letter", "other", "p", "other", "en"}}) {
    SupportRequest r{c.tipo, "a@b.co", "m", c.idioma, false};
    auto body = support_ticket_body(r, std::nullopt, "Linux");
    ASSERT_TRUE(body) << c.name;
    EXPECT_NE(body->find(fmt::format(R"("kind":"{}")", c.kind)), std::string::npos) << c.name;
    EXPECT_NE(body->find(fmt::format(R"("lang":"{}")", c.lang)), std::string::npos) << c.name;
  }
  // 9000 two-byte characters are cut to 8000 characters, not bytes.
  std::string long_message;
  // Each "é" takes two bytes in UTF-8, so the message is 18000 bytes long. A limit counted in
  // bytes would keep only 4000 letters, while the expected text keeps 8000 letters in 16000 bytes.
  for (int i = 0; i < 9000; ++i) long_message += "é";
  auto body =
      support_ticket_body(request("a@b.co", long_message), std::nullopt, std::string(100, 'x'));
  ASSERT_TRUE(body);
  std::string expected_message;
  for (int i = 0; i < 8000; ++i) expected_message += "é";
  // The closing quote and the "os" key right after the message pin its exact length: a message one
  // letter longer would not match. The same search shows the system text cut from 100 to 80
  // characters.
  EXPECT_NE(body->find("\"message\":\"" + expected_message + "\",\"os\":\"" + std::string(80, 'x') +
                       "\""),
            std::string::npos);
}

// Runs the checks that come before any sending. The address is trimmed before it is judged, so
// spaces around it pass while a space inside it does not. When both fields are bad the address is
// the one reported, as the last row shows.
TEST(SupportTicket, AddressAndMessageChecks) {
  // 243 letters plus the 11 bytes of "@exemplo.br" make the longest accepted address. One more "a"
  // in front gives the 255 bytes that are refused.
  const std::string at_254 = std::string(243, 'a') + "@exemplo.br";  // 254 bytes
  ASSERT_EQ(at_254.size(), 254u);
  struct Case {
    const char* name;
    std::string email, mensagem;
    // No value means that the request is accepted.
    std::optional<std::string> problem;
  };
  // Problems are one string, a code, then ": ", then a text. Failed sends return the same form, so
  // a caller can treat both alike.
  const std::string bad_email = "invalid_email: e-mail inválido";
  for (const Case& c : std::vector<Case>{
           {"spaces around", "  ana@exemplo.com  ", "m", std::nullopt},
           {"254 bytes", at_254, "m", std::nullopt},
           {"255 bytes", "a" + at_254, "m", bad_email},
           {"one label", "ana@exemplo", "m", bad_email},
           {"empty local part", "@exemplo.com", "m", bad_email},
           {"second @", "ana@ex@emplo.com", "m", bad_email},
           {"two dots", "ana@exemplo..com", "m", bad_email},
           {"leading dot", "ana@.exemplo.com", "m", bad_email},
           {"trailing dot", "ana@exemplo.com.", "m", bad_email},
           {"space inside", "ana silva@exemplo.com", "m", bad_email},
           {"no-break space inside", "ana\u00a0silva@exemplo.com", "m", bad_email},
           {"empty message", "ana@exemplo.com", " \n\t\u3000", "validation_error: mensagem vazia"},
           {"address first", "ana@exemplo", "", bad_email}}) {
    // The message of the "empty message" row ends in U+3000, a wide space, so a message made only
    // of Unicode white space counts as empty too.
    EXPECT_EQ(support_request_problem(request(c.email, c.mensagem)), c.problem) << c.name;
  }
}

// Joins the service path to a base address. All slashes at the end of the base go, so "//" does
// not leave a doubled slash before "/api".
TEST(SupportTicket, EndpointFromTheBase) {
  const std::string path = "/api/public/v1/support/tickets";
  EXPECT_EQ(support_endpoint("https://suporte.exemplo//"), "https://suporte.exemplo" + path);
  // The space in front stays: a base with some text in it loses only its trailing slashes. A base
  // of white space alone, on the next line, counts as no base.
  EXPECT_EQ(support_endpoint(" https://s.exemplo/base/"), " https://s.exemplo/base" + path);
  EXPECT_EQ(support_endpoint("   "), support_endpoint(std::nullopt));
  // Without an address in the environment, the build's; no service is guessed when it has none.
  const std::string built(support_base_address());
  // The expectation depends on how the program was built, so the test passes with or without a
  // built-in address. An empty endpoint is a valid result here: send_support_ticket answers it
  // with "unavailable".
  EXPECT_EQ(support_endpoint(std::nullopt), built.empty() ? "" : built + path);
  {
    test::ScopedEnv env("VANTIRO_SUPORTE_URL", "https://127.0.0.1:9/");
    // The address in the environment wins over the build's and loses its trailing slash in the
    // same way.
    EXPECT_EQ(SupportSetup::support_endpoint_from_env(), "https://127.0.0.1:9" + path);
  }
}

// A local https support service: each scenario is a path prefix whose answer file the test writes.
class SupportService : public ::testing::Test {
 protected:
  // Runs before each test, in an order that matters: the folder and the certificates must exist
  // before the server starts on them. An ASSERT that fails here also keeps the test body from
  // running, so tests may use server_ without checking it.
  void SetUp() override {
    fs::create_directories(www_);
    certificates_ = test::make_test_certificates(scratch_.path());
    ASSERT_FALSE(certificates_.ca_file.empty());
    server_ = std::make_unique<test::HttpsServer>(www_, certificates_);
    ASSERT_TRUE(server_->running());
    // The client has to trust the authority that the test has just made, or the https handshake
    // with the local server would fail.
    setup_.http.ca_file = certificates_.ca_file;
    // A fixed system text keeps the body the same on whatever machine runs the test.
    setup_.os = "Linux (6.1.0) x64";
    // Collects the lines the sender logs, so tests can compare all of them. The callback keeps a
    // pointer to the fixture, which is fine while setup_ lives inside it.
    setup_.log = [this](std::string line) { log_.push_back(std::move(line)); };
  }

  // Answers the scenario `name` with `status` and `body`, and sends `r` to it.
  std::expected<SupportReply, std::string> ask(const std::string& name, int status,
                                               const std::string& body,
                                               const SupportRequest& r = request("a@b.co")) {
    // The answer file holds the status on its first line and the body after it. `name` serves
    // twice, as the file's stem and as the first part of the URL path, which is how the server
    // finds the answer.
    write_file(www_ / (name + ".resposta"), fmt::format("{}\n{}", status, body));
    setup_.endpoint = support_endpoint(server_->url("/" + name));
    // The excerpt comes from a callback that returns a fixed word, so no real log file is read and
    // the word can be looked for in the body.
    return send_support_ticket(
        r, [] { return std::string("registro"); }, setup_);
  }

  // The order of the members counts. www_ is built from scratch_ and so must come after it, and
  // members are destroyed in reverse, so the server ends before the folder it serves.
  ScratchDir scratch_;
  fs::path www_ = scratch_ / "www";
  test::TestCertificates certificates_;
  std::unique_ptr<test::HttpsServer> server_;
  SupportSetup setup_;
  std::vector<std::string> log_;
};

// Checks what arrived at the server, from the files it writes for each request: the body, the
// content type and the path.
TEST_F(SupportService, TheServiceReceivesTheExactBody) {
  SupportRequest r{"bug", " ana@exemplo.com ", "Não cruza a borda.", "pt-BR", true};
  auto reply = ask("exato", 201, R"({"ticket":{"number":1234},"ack_sent":true})", r);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (SupportReply{1234, true}));
  // The expected body comes from support_ticket_body itself, so this test only shows that sending
  // leaves it unchanged. The layout of the body is fixed by the literal text in the SupportTicket
  // tests.
  auto expected = support_ticket_body(r, std::string("registro"), setup_.os);
  ASSERT_TRUE(expected);
  EXPECT_EQ(read_file(www_ / "exato.pedido"), *expected);
  EXPECT_EQ(read_file(www_ / "exato.tipo"), "application/json; charset=utf-8");
  // The base's own path, "/exato", is kept in front of the service path.
  EXPECT_EQ(read_file(www_ / "exato.caminho"), "/exato/api/public/v1/support/tickets");
  // The whole vector is compared: one line, with the ticket number and nothing of the address or
  // the message.
  EXPECT_EQ(log_, std::vector<std::string>{"suporte: pedido nº 1234 enviado"});
}

// Covers how the status and the body of an answer become a reply or an error. Both 200 and 201 are
// successes, even when the ticket number cannot be used.
TEST_F(SupportService, Answers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // The reply the caller gets, or the error text it gets in its place.
    std::expected<SupportReply, std::string> result;
    std::optional<std::string> log;
  };
  using R = std::expected<SupportReply, std::string>;
  // In a success, a number that is text or negative is left out and logged as "?", and an ack_sent
  // that is absent or not a boolean reads as false. In a failure, the code comes from the JSON
  // body if it parses; otherwise 404 and 429 have codes of their own and 500 gives "error". JSON
  // with text after it does not parse, so its code "x" is ignored. The log gets the status and the
  // code but not the server's message, which may repeat what the user wrote.
  const std::vector<Case> cases = {
      {"criado", 201, R"({"ticket":{"number":1234},"ack_sent":true})", R(SupportReply{1234, true}),
       "suporte: pedido nº 1234 enviado"},
      {"numero-texto", 201, R"({"ticket":{"number":"1234"}})", R(SupportReply{std::nullopt, false}),
       "suporte: pedido nº ? enviado"},
      {"numero-negativo", 200, R"({"ticket":{"number":-3},"ack_sent":"sim"})",
       R(SupportReply{std::nullopt, false}), "suporte: pedido nº ? enviado"},
      {"sem-produto", 404, "", std::unexpected("product_not_found: "),
       "suporte: o servidor respondeu 404 (product_not_found)"},
      {"invalido", 422, R"({"error":{"code":"validation_error","message":"email"}})",
       std::unexpected("validation_error: email"),
       "suporte: o servidor respondeu 422 (validation_error)"},
      {"limite", 429, "Too Many Requests", std::unexpected("rate_limited: "),
       "suporte: o servidor respondeu 429 (rate_limited)"},
      {"quebrado", 500, R"({"error":{"code":"internal","message":"caiu"}})",
       std::unexpected("internal: caiu"), "suporte: o servidor respondeu 500 (internal)"},
      {"lixo-depois", 500, R"({"error":{"code":"x","message":"y"}} z)", std::unexpected("error: "),
       "suporte: o servidor respondeu 500 (error)"},
  };
  for (const Case& c : cases) {
    // The fixture lives for the whole loop, so without this each row would also see the lines of
    // the rows before it.
    log_.clear();
    auto reply = ask(c.name, c.status, c.body);
    EXPECT_EQ(reply, c.result) << c.name;
    if (c.log) {
      EXPECT_EQ(log_, std::vector<std::string>{*c.log}) << c.name;
    }
  }
}

// One server and one setup_ pass through all these steps, and each step changes only what it
// needs. The URL for the last network step is taken first, because there is no server to ask once
// it has ended.
TEST_F(SupportService, NoAnswerNoRedirectAndHttpsOnly) {
  // Nothing listens on the port the server used: its end makes the service unreachable.
  std::string gone = server_->url("/fora");
  // A POST redirected elsewhere is not sent on: the 307 is the answer.
  write_file(www_ / "destino.resposta", "201\n{\"ticket\":{\"number\":1}}");
  // The endpoint is written out in full, since the redirect has to lead to the path below
  // "destino". That target would answer 201 with ticket 1, so a client that followed the redirect
  // would return a success instead of "error: ".
  setup_.endpoint = server_->url("/redireciona/destino/api/public/v1/support/tickets");
  auto reply = send_support_ticket(request("a@b.co"), nullptr, setup_);
  EXPECT_EQ(reply, (std::expected<SupportReply, std::string>(std::unexpected("error: "))));
  EXPECT_FALSE(fs::exists(www_ / "destino.pedido"));

  // Plain http is refused before anything is sent, also towards this computer.
  std::string plain = setup_.endpoint;
  // Swaps the five letters of "https" for "http" and leaves the host, port and path as they were,
  // so the scheme is the only possible reason for the refusal.
  plain.replace(0, 5, "http");
  setup_.endpoint = plain;
  reply = send_support_ticket(request("a@b.co"), nullptr, setup_);
  EXPECT_EQ(reply, (std::expected<SupportReply, std::string>(
                       std::unexpected("offline: o endereço do suporte não é https"))));

  // A certificate from an authority the client does not trust.
  setup_.endpoint = support_endpoint(server_->url("/criado"));
  // With no authority file to load, the server's certificate cannot be verified. The handshake
  // fails before the request is sent, which is why the server has no "criado.pedido".
  setup_.http.ca_file = "/nonexistent/ca.pem";
  reply = send_support_ticket(request("a@b.co"), nullptr, setup_);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("offline: ")) << reply.error();
  EXPECT_FALSE(fs::exists(www_ / "criado.pedido"));

  server_.reset();
  // Puts the right authority back, so that the failure below comes from the missing server and not
  // from the certificate.
  setup_.http.ca_file = certificates_.ca_file;
  setup_.endpoint = support_endpoint(gone);
  // Drops the lines of the earlier attempts, so the check below sees only this one: a service that
  // cannot be reached adds nothing to the log.
  log_.clear();
  reply = send_support_ticket(request("a@b.co"), nullptr, setup_);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("offline: ")) << reply.error();
  EXPECT_TRUE(log_.empty());
  // A refused request never reaches the network.
  EXPECT_EQ(send_support_ticket(request("ana@exemplo"), nullptr, setup_),
            (std::expected<SupportReply, std::string>(
                std::unexpected("invalid_email: e-mail inválido"))));
  // Without a support service the request stays here, with a text the page shows as a failure
  // to send (and the e-mail route).
  setup_.endpoint.clear();
  reply = send_support_ticket(request("a@b.co"), nullptr, setup_);
  EXPECT_EQ(reply, (std::expected<SupportReply, std::string>(
                       std::unexpected("unavailable: este build não tem serviço de suporte"))));
}

// Covers the rules that apply anywhere in a line, whatever kind of line it is. Half of the rows
// show text that must stay, since an excerpt with too much hidden is of little use.
TEST(SupportLog, HidesWhatIdentifiesTheUser) {
  // Sixty-four hex letters, so the id would also fit the rule for long codes. The expected
  // "[oculto]" shows that the own id is handled as such, while a peer's id becomes "[código]".
  const std::string own = std::string(64, 'a');
  // "Ana" is also part of "Notebook da Ana": the longer name must be tried first, or "Notebook da"
  // would stay visible. The blank name must be ignored, or each space in the text would be
  // replaced.
  LogPrivacy privacy{own, "/home/ana", {"Sala", "Notebook da Ana", "Ana", " "}};
  struct Case {
    const char* name;
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"own id", "id " + own + " pronto", "id [oculto] pronto"},
           {"home folder", "abrindo /home/ana/Downloads/x.pdf", "abrindo ~/Downloads/x.pdf"},
           {"other user's folder", "em /home/bob/docs e /Users/carla", "em ~/docs e ~"},
           {"drive form", "C:\\Users\\Bob\\Desktop\\a.txt", "~\\Desktop\\a.txt"},
           {"Users then a space", "/Users/ x", "/Users/ x"},
           {"40 hex digits", "chave " + std::string(40, 'f') + " usada", "chave [código] usada"},
           {"web token", "token eyJhbGciOiJIUzI1.eyJzdWIi.x", "token [código]"},
           {"ordinary dated file", "relatorio-2024-05-01.txt", "relatorio-2024-05-01.txt"},
           {"peer id", "← " + std::string(64, '3') + ": Hello", "← [código]: Hello"},
           {"device name", "tovra rodando como \"Sala\" na porta 4000",
            "tovra rodando como \"[oculto]\" na porta 4000"},
           {"name inside a word", "Salada de Anatomia", "Salada de Anatomia"},
           {"longer name first", "conectado a Notebook da Ana", "conectado a [oculto]"},
           {"accented neighbour", "AnaÉ", "AnaÉ"},
           {"e-mail", "resposta para ana.silva+v@exemplo.com.br.", "resposta para [e-mail]."},
           {"not an e-mail", "a@b e x@y.1", "a@b e x@y.1"},
           {"ipv4 with port", "conectando a 192.168.1.20:4000", "conectando a [ip]:4000"},
           {"ipv4 in brackets", "(10.0.0.5)", "([ip])"},
           {"version", "Vantiro 0.4.1 iniciando", "Vantiro 0.4.1 iniciando"},
           {"five parts", "1.2.3.4.5", "1.2.3.4.5"},
           {"out of range", "300.1.1.1", "300.1.1.1"},
           {"ipv6 with zone", "de fe80::1c2:3ff:fe4a:5b6c%eth0 na porta", "de [ip] na porta"},
           {"ipv6 with port", "[2001:db8::7]:4000", "[[ip]]:4000"},
           {"ipv6 ending a sentence", "visto em 2001:db8::1.", "visto em [ip]."},
           {"mapped ipv4", "::ffff:192.168.1.1 ok", "[ip] ok"},
           {"time of day", "às 10:32:05.123 e 12:00", "às 10:32:05.123 e 12:00"},
           {"inside a word", "xfe80::1 e codec:hevc", "xfe80::1 e codec:hevc"},
       }) {
    EXPECT_EQ(redact_log_text(c.in, privacy), c.out) << c.name;
  }
}

// A log as the program writes it, with peers no longer paired (so no list of names could know
// them): every value a known kind of line quotes goes (names, paths, error texts), counts and
// sizes stay, and so does the rest of the line.
TEST(SupportLog, HidesTheNamesEveryKindOfLineQuotes) {
  // The list of names is empty, so whatever is hidden below is found by the shape of the line or
  // of the value.
  LogPrivacy privacy{std::string(64, 'a'), "/home/ana", {}};
  struct Case {
    const char* in;
    const char* out;
  };
  // The fixed words of a line mark where its values begin and end, and values may contain similar
  // marks: in "contrato (1).pdf de Sala (52311 bytes)" only the last bracket is the size. An error
  // text is hidden up to the end of its line. Short ids need a letter among their eight hex
  // digits, so "1a2b3c4d" goes and "12345678" stays.
  const std::vector<Case> cases = {
      {"tovra rodando como \"Mesa da Ana\" na porta 4000",
       "tovra rodando como \"[oculto]\" na porta 4000"},
      {"conectado a Notebook do João", "conectado a [oculto]"},
      {"desconectado de Notebook do João", "desconectado de [oculto]"},
      {"Notebook do João posto à direita daqui; dá para mudar em Organizar as telas",
       "[oculto] posto à direita daqui; dá para mudar em Organizar as telas"},
      {"Sala respondeu com outra chave; conexão descartada",
       "[oculto] respondeu com outra chave; conexão descartada"},
      {"Sala respondeu de novo", "[oculto] respondeu de novo"},
      {"Sala não responde há 6 s; teclado e mouse de volta para cá",
       "[oculto] não responde há 6 s; teclado e mouse de volta para cá"},
      {"Sala pode mandar as telas, mas ainda não sei a porta dele na rede",
       "[oculto] pode mandar as telas, mas ainda não sei a porta dele na rede"},
      {"Sala mudou onde aparecem as telas dos celulares",
       "[oculto] mudou onde aparecem as telas dos celulares"},
      {"Sala ligou o Deroz Uzer", "[oculto] ligou o Deroz Uzer"},
      {"Sala desligou o Deroz Uzer", "[oculto] desligou o Deroz Uzer"},
      {"Deroz Uzer: a mesa do monitor 2 de Sala ainda não abriu",
       "Deroz Uzer: a mesa do monitor 2 de [oculto] ainda não abriu"},
      {"não consegui contar os monitores para o Deroz Uzer de Sala: sem X",
       "não consegui contar os monitores para o Deroz Uzer de [oculto]: [oculto]"},
      {"não consegui conectar a Sala em 10.0.0.7:4000",
       "não consegui conectar a [oculto] em [oculto]"},
      {"não consegui confirmar a Sala que férias.jpg chegou: conexão fechada",
       "não consegui confirmar a [oculto] que [oculto] chegou: [oculto]"},
      {"não consegui pôr os arquivos de Sala no lugar: disco cheio",
       "não consegui pôr os arquivos de [oculto] no lugar: [oculto]"},
      {"teclado e mouse: leve o cursor até a borda direita de um monitor que não tenha outro desse "
       "lado para controlar Sala",
       "teclado e mouse: leve o cursor até a borda [oculto] de um monitor que não tenha outro "
       "desse "
       "lado para controlar [oculto]"},
      {"arranjo atualizado por Sala: ele fica à esquerda daqui",
       "arranjo atualizado por [oculto]: ele fica [oculto] daqui"},
      {"← teclado e mouse de Sala", "← teclado e mouse de [oculto]"},
      {"→ teclado e mouse devolvidos a Sala", "→ teclado e mouse devolvidos a [oculto]"},
      {"→ teclado e mouse em Sala (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz de "
       "volta)",
       "→ teclado e mouse em [oculto] (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz "
       "de volta)"},
      {"← recebendo contrato (1).pdf de Sala (52311 bytes)",
       "← recebendo [oculto] de [oculto] (52311 bytes)"},
      {"→ enviando notas.txt para Sala (120 bytes)",
       "→ enviando [oculto] para [oculto] (120 bytes)"},
      {"→ entregue em notas (2).txt (0.3 s, 1.2 MB/s)", "→ entregue em [oculto] (0.3 s, 1.2 MB/s)"},
      {"← arquivo salvo em ~/Downloads/Vantiro/contrato.pdf", "← arquivo salvo em [oculto]"},
      {"falha ao receber arquivo de Sala: conexão fechada",
       "falha ao receber arquivo de [oculto]: [oculto]"},
      {"falha ao receber arquivo de Sala: contrato.pdf: disco cheio",
       "falha ao receber arquivo de [oculto]: [oculto]"},
      {"apaguei 2 arquivo(s) recebido(s) pela metade em /srv/recebidos",
       "apaguei 2 arquivo(s) recebido(s) pela metade em [oculto]"},
      {"← 3 arquivo(s) de Sala em /srv/recebidos", "← 3 arquivo(s) de [oculto] em [oculto]"},
      {"→ 2 item(ns) movido(s) para Sala; os originais foram para a Lixeira",
       "→ 2 item(ns) movido(s) para [oculto]; os originais foram para a Lixeira"},
      {"← Sala está arrastando 2 item(ns) para cá",
       "← [oculto] está arrastando 2 item(ns) para cá"},
      {"→ arrastando 1 item(ns) daqui para Sala", "→ arrastando 1 item(ns) daqui para [oculto]"},
      {"o arrasto para Sala não foi concluído; os arquivos ficaram aqui",
       "o arrasto para [oculto] não foi concluído; os arquivos ficaram aqui"},
      {"→ arquivos arrastados entregues a Sala (2 itens)",
       "→ arquivos arrastados entregues a [oculto] (2 itens)"},
      {"→ arquivos arrastados entregues a Sala (contrato.pdf)",
       "→ arquivos arrastados entregues a [oculto] ([oculto])"},
      {"os arquivos arrastados não chegaram a Sala: recusado",
       "os arquivos arrastados não chegaram a [oculto]: [oculto]"},
      {"os arquivos arrastados de Sala não chegaram: recusado",
       "os arquivos arrastados de [oculto] não chegaram: [oculto]"},
      {"→ área de transferência enviada a 2 dispositivo(s)",
       "→ área de transferência enviada a 2 dispositivo(s)"},
      {"→ área de transferência enviada a Sala (12 caracteres)",
       "→ área de transferência enviada a [oculto] (12 caracteres)"},
      {"→ área de transferência enviada a Sala (imagem de 800x600)",
       "→ área de transferência enviada a [oculto] (imagem de 800x600)"},
      {"→ área de transferência enviada a Sala (contrato (2).pdf)",
       "→ área de transferência enviada a [oculto] ([oculto])"},
      {"contrato.pdf não foi para os outros dispositivos: grande demais",
       "[oculto] não foi para os outros dispositivos: [oculto]"},
      {"o que Sala copiou não chegou: grande demais", "o que [oculto] copiou não chegou: [oculto]"},
      {"contrato.pdf não chegou a Sala: fila cheia", "[oculto] não chegou a [oculto]: [oculto]"},
      {"som interrompido: Sala encerrou o envio do som", "som interrompido: [oculto]"},
      {"som: tocando o som de Sala em \"Fone Bluetooth da Ana\" (48000 Hz, 2 canais)",
       "som: tocando o som de [oculto] em \"[oculto]\" (48000 Hz, 2 canais)"},
      {"som: os alto-falantes de Alto-falantes internos voltaram a tocar (tinham ficado em "
       "silêncio)",
       "som: os alto-falantes de [oculto] voltaram a tocar (tinham ficado em silêncio)"},
      {"som: mandando o som deste computador para Sala (alto-falantes daqui em silêncio)",
       "som: mandando o som deste computador para [oculto] (alto-falantes daqui em silêncio)"},
      {"som: mandando o som deste computador para Sala",
       "som: mandando o som deste computador para [oculto]"},
      {"som: agora o som toca em Sala; aqui ficou desligado",
       "som: agora o som toca em [oculto]; aqui ficou desligado"},
      {"som: envio para Sala encerrado", "som: envio para [oculto] encerrado"},
      {"som para Sala: recusado", "som para [oculto]: [oculto]"},
      {"som de Sala encerrado", "som de [oculto] encerrado"},
      {"som de Sala: atraso 40 ms (p95 55), buffer 60 ms", "som de [oculto]: atraso [oculto]"},
      {"medindo a rede com Sala...", "medindo a rede com [oculto]..."},
      {"medição com Sala encerrada", "medição com [oculto] encerrada"},
      {"mostrando a tela de Celular da Ana (1080x2400, com controle)",
       "mostrando a tela de [oculto] (1080x2400[oculto])"},
      {"a tela de Celular da Ana não pôde ser mostrada: só a tela de um celular pareado é mostrada "
       "aqui",
       "a tela de [oculto] não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui"},
      {"tela de Celular da Ana encerrada (fim)", "tela de [oculto] encerrada ([oculto])"},
      {"tela de Celular da Ana: controle descartado, fila cheia", "tela de [oculto]: [oculto]"},
      {"interface: tela de Celular da Ana aberta", "interface: tela de [oculto] aberta"},
      {"interface: abrir ao ligar refeito para Sala",
       "interface: abrir ao ligar refeito para [oculto]"},
      // Debug lines: a device seen on the network, a pairing partner among them.
      {"[debug] visto na rede: Found { id: \"1a2b3c4d5e\", name: \"Notebook do João\", addrs: "
       "[192.168.0.9], port: 4000, pairing: true, os: Some(\"linux\") }",
       "[debug] visto na rede: [oculto]"},
      {"[debug] interface: pareamento {\"step\":\"found\",\"name\":\"Notebook do João "
       "(1a2b3c4d)\",\"code\":\"419 896\",\"run\":2}",
       "[debug] interface: pareamento [oculto]"},
      {"[debug] interface: pareamento {\"step\":\"done\",\"name\":\"Sala \\\"2\\\"\",\"run\":2}",
       "[debug] interface: pareamento [oculto]"},
      {"[debug] não consegui conectar a Sala em 10.0.0.7:4000",
       "[debug] não consegui conectar a [oculto] em [ip]:4000"},
      // Short ids and MAC addresses wherever they stand.
      {"pareado com Sala (1a2b3c4d)", "pareado com Sala ([oculto])"},
      {"instância 0badcafe-run e host tovra-0badcafe.local",
       "instância [oculto]-run e host tovra-[oculto].local"},
      {"placa 3c:22:fb:01:a9:7e e 3C-22-FB-01-A9-7E", "placa [mac] e [mac]"},
      // What stays: plain numbers, times, versions and lines with no name.
      {"12345678 bytes às 10:32:05", "12345678 bytes às 10:32:05"},
      {"Vantiro 0.4.1 iniciando (linux)", "Vantiro 0.4.1 iniciando ([oculto])"},
      {"← área de transferência recebida (12 caracteres)",
       "← área de transferência recebida (12 caracteres)"},
      {"← área de transferência recebida (3 itens)", "← área de transferência recebida (3 itens)"},
      {"← área de transferência recebida (contrato.pdf)",
       "← área de transferência recebida ([oculto])"},
      {"som: a saída falhou (dispositivo sumiu)", "som: a saída falhou ([oculto])"},
  };
  // A name built to hold the line's literals many times is still hidden, at little cost.
  std::string crowded;
  // Adds 10000 bytes with 2000 places where the bracket after the file name could seem to start.
  // Only the real one at the end may be taken as the time and speed.
  for (int i = 0; i < 2000; ++i) crowded += " ( s,";
  EXPECT_EQ(redact_log_text("→ entregue em x" + crowded + " (1.0 s, 2.0 MB/s)", privacy),
            "→ entregue em [oculto] (1.0 s, 2.0 MB/s)");
  // One log file with every line behind its time stamp: each line is hidden on its own.
  std::string log;
  std::string want;
  for (const Case& c : cases) {
    EXPECT_EQ(redact_log_text(c.in, privacy), c.out) << c.in;
    // The same rows again as a single text. The time stamp must not keep a line from being
    // recognised, and a value that runs to the end of its line must stop there and not take in the
    // next one.
    log += fmt::format("1765990000 {}\n", c.in);
    want += fmt::format("1765990000 {}\n", c.out);
  }
  EXPECT_EQ(redact_log_text(log, privacy), want);
}

// Goes through the limits of the excerpt one at a time, each with a file built so that the limit
// under test is the one that decides.
TEST(SupportLog, ExcerptOfTheLogFile) {
  ScratchDir dir;
  fs::path log = dir / "vantiro.log";
  LogPrivacy privacy;
  // A missing file and a blank one both give no value, the case in which support_ticket_body
  // leaves the "log" key out.
  EXPECT_EQ(redact_log(log, privacy), std::nullopt) << "no file";
  write_file(log, " \n\t\n");
  EXPECT_EQ(redact_log(log, privacy), std::nullopt) << "only white space";
  // Line ends become plain newlines, the invalid byte 0xff becomes U+FFFD (ef bf bd), the valid
  // two-byte "ê" is kept, and the newline at the end is dropped.
  write_file(log, "um\r\ndois\xff\nt\xc3\xaas\n");
  EXPECT_EQ(redact_log(log, privacy), "um\ndois\xef\xbf\xbd\ntês");

  // 100000 bytes: the first (cut) line of the last 64 KiB is dropped and 200 lines are kept.
  std::string big;
  // Each line is 23 bytes, so the loop stops at 4348 lines, 100004 bytes. The resize below takes
  // the last four, which leaves the final line as "1700000000 linha 04" with no newline.
  int n = 0;
  while (big.size() < 100000) big += fmt::format("{} linha {:05}\n", 1700000000, n++);
  big.resize(100000);
  write_file(log, big);
  auto excerpt = redact_log(log, privacy);
  ASSERT_TRUE(excerpt);
  // 199 newlines separate 200 lines, as none follows the last. The 64 KiB read hold over 2800
  // lines, and 200 of them are only about 4600 characters, so it is the line limit that cuts here.
  EXPECT_EQ(std::count(excerpt->begin(), excerpt->end(), '\n'), 199);
  EXPECT_TRUE(excerpt->starts_with("1700000000 linha ")) << excerpt->substr(0, 40);
  // The last line is the file's last, cut where the file ends.
  std::string last = big.substr(big.rfind('\n') + 1);
  EXPECT_TRUE(excerpt->ends_with("\n" + last));

  // Long lines: only the last 20000 characters are kept.
  std::string wide;
  // Three lines of x, y and z, 27003 bytes, stay below the other two limits. The 20000 characters
  // kept are all of z and y, two newlines and the last 1998 of x, so this cut may fall inside a
  // line. The letters are not hex digits, or the runs would be replaced as codes.
  for (int i = 0; i < 3; ++i) wide += std::string(9000, static_cast<char>('x' + i)) + "\n";
  write_file(log, wide);
  excerpt = redact_log(log, privacy);
  ASSERT_TRUE(excerpt);
  EXPECT_EQ(excerpt->size(), 20000u);
  EXPECT_TRUE(excerpt->ends_with(std::string(9000, 'z')));
}

}  // namespace
}  // namespace tovra
