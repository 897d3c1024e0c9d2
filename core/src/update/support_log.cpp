#include "update/support_log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>

#include "kit/env.h"
#include "kit/utf8.h"

namespace tovra {
namespace {

constexpr std::streamoff kTailBytes = 65536;
constexpr size_t kMaxLines = 200;
constexpr size_t kMaxChars = 20000;
constexpr std::string_view kHidden = "[oculto]";

bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(unsigned char c) { return ascii_alpha(c) || ascii_digit(c); }
bool ascii_hex(unsigned char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A byte that may belong to a word: an ASCII letter or digit, '_', or any byte of a character
// outside ASCII.
bool word_byte(unsigned char c) { return ascii_alnum(c) || c == '_' || c >= 0x80; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t found = text.find(what, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + what.size();
  }
  out.append(text.substr(at));
  return out;
}

// Each occurrence of `name` that stands as a word of its own: a name beginning or ending with a
// word character must not continue a longer word there.
std::string replace_word(std::string_view text, std::string_view name, std::string_view with) {
  std::string out;
  size_t at = 0;
  size_t from = 0;
  const bool word_start = word_byte(static_cast<unsigned char>(name.front()));
  const bool word_end = word_byte(static_cast<unsigned char>(name.back()));
  while (true) {
    size_t found = text.find(name, from);
    if (found == std::string_view::npos) break;
    size_t end = found + name.size();
    bool before_ok =
        !word_start || found == 0 || !word_byte(static_cast<unsigned char>(text[found - 1]));
    bool after_ok =
        !word_end || end == text.size() || !word_byte(static_cast<unsigned char>(text[end]));
    if (before_ok && after_ok) {
      out.append(text.substr(at, found - at));
      out.append(with);
      at = end;
      from = end;
    } else {
      from = found + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

bool starts_with_nocase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The length of a user-folder prefix at `at`: "/Users/", "/home/" or a drive form "C:\Users\".
size_t folder_prefix(std::string_view text, size_t at) {
  if (starts_with_nocase(text, at, "/Users/")) return 7;
  if (starts_with_nocase(text, at, "/home/")) return 6;
  if (text.size() - at >= 9 && ascii_alpha(static_cast<unsigned char>(text[at])) &&
      text[at + 1] == ':' && (text[at + 2] == '\\' || text[at + 2] == '/') &&
      starts_with_nocase(text, at + 3, "Users") && (text[at + 8] == '\\' || text[at + 8] == '/')) {
    return 9;
  }
  return 0;
}

bool ends_user_name(char c) {
  return c == '\n' || c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '/' ||
         c == ':' || c == '\\' || c == ']';
}

std::string hide_user_folders(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (size_t prefix = folder_prefix(text, at)) {
      size_t end = at + prefix;
      while (end < text.size() && !ends_user_name(text[end])) ++end;
      if (end > at + prefix) {
        out += '~';
        at = end;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

bool email_local_byte(unsigned char c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool email_domain_byte(unsigned char c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// name@domain.tld, the domain with at least one dot and a top label of two letters or more.
std::string hide_emails(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  while (true) {
    size_t at = text.find('@', from);
    if (at == std::string_view::npos) break;
    size_t start = at;
    while (start > copied && email_local_byte(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = at + 1;
    while (end < text.size() && email_domain_byte(static_cast<unsigned char>(text[end]))) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    std::string_view domain = text.substr(at + 1, end - at - 1);
    size_t dot = domain.rfind('.');
    bool ok = start < at && dot != std::string_view::npos && dot > 0 &&
              domain.find("..") == std::string_view::npos && domain.size() - dot - 1 >= 2 &&
              std::ranges::all_of(domain.substr(dot + 1), [](char c) {
                return ascii_alpha(static_cast<unsigned char>(c));
              });
    if (ok) {
      out.append(text.substr(copied, start - copied));
      out.append("[e-mail]");
      copied = end;
      from = end;
    } else {
      from = at + 1;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// The length of a dotted IPv4 address (four numbers of up to three digits, each at most 255) at
// `at`, not part of a longer dotted number or word; 0 when there is none.
size_t ipv4_at(std::string_view text, size_t at) {
  if (at > 0) {
    unsigned char before = static_cast<unsigned char>(text[at - 1]);
    if (ascii_alnum(before) || before == '.' || before == '_') return 0;
  }
  size_t pos = at;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
    size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && ascii_digit(static_cast<unsigned char>(text[pos])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return 0;
  }
  if (pos < text.size()) {
    unsigned char after = static_cast<unsigned char>(text[pos]);
    if (ascii_alnum(after) || after == '_') return 0;
    if (after == '.' && pos + 1 < text.size() &&
        ascii_digit(static_cast<unsigned char>(text[pos + 1]))) {
      return 0;
    }
  }
  return pos - at;
}

std::string hide_ipv4(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (ascii_digit(static_cast<unsigned char>(text[at]))) {
      if (size_t length = ipv4_at(text, at)) {
        out.append("[ip]");
        at += length;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

// The length of an IPv6 address (as the system reads one, with an optional %zone) at `at`, not
// part of a longer word or number; 0 when there is none. Times such as 10:32:05 are no address.
size_t ipv6_at(std::string_view text, size_t at) {
  auto address_byte = [](unsigned char c) { return ascii_hex(c) || c == ':' || c == '.'; };
  if (at > 0) {
    unsigned char before = static_cast<unsigned char>(text[at - 1]);
    if (ascii_alnum(before) || before == '_' || address_byte(before)) return 0;
  }
  size_t end = at;
  size_t colons = 0;
  while (end < text.size() && address_byte(static_cast<unsigned char>(text[end]))) {
    if (text[end] == ':') ++colons;
    ++end;
  }
  if (colons < 2) return 0;
  // A sentence's full stop or colon after the address is not part of it ("::" is).
  while (end > at && text[end - 1] == '.') --end;
  if (end > at + 1 && text[end - 1] == ':' && text[end - 2] != ':') --end;
  const std::string candidate(text.substr(at, end - at));
  in6_addr address{};
  if (inet_pton(AF_INET6, candidate.c_str(), &address) != 1) return 0;
  if (end < text.size() && text[end] == '%') {
    size_t zone = end + 1;
    while (zone < text.size() && (ascii_alnum(static_cast<unsigned char>(text[zone])) ||
                                  text[zone] == '_' || text[zone] == '-')) {
      ++zone;
    }
    if (zone > end + 1) end = zone;
  }
  if (end < text.size()) {
    unsigned char after = static_cast<unsigned char>(text[end]);
    if (ascii_alnum(after) || after == '_') return 0;
  }
  return end - at;
}

std::string hide_ipv6(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (ascii_hex(c) || c == ':') {
      if (size_t length = ipv6_at(text, at)) {
        out.append("[ip]");
        at += length;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

bool token_byte(unsigned char c) {
  return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool key_like(std::string_view piece) {
  if (piece.size() > 11 && piece.starts_with("eyJ")) return true;
  if (piece.size() <= 23) return false;
  if (std::ranges::all_of(piece, [](char c) { return ascii_hex(static_cast<unsigned char>(c)); })) {
    return true;
  }
  size_t digits = 0;
  size_t upper = 0;
  size_t lower_count = 0;
  for (char c : piece) {
    if (ascii_digit(static_cast<unsigned char>(c))) ++digits;
    if (c >= 'A' && c <= 'Z') ++upper;
    if (c >= 'a' && c <= 'z') ++lower_count;
  }
  return digits > 2 || (upper >= 3 && lower_count >= 3);
}

bool key_like_run(std::string_view run) {
  size_t at = 0;
  while (true) {
    size_t dot = run.find('.', at);
    std::string_view piece = run.substr(at, dot == std::string_view::npos ? run.npos : dot - at);
    if (key_like(piece)) return true;
    if (dot == std::string_view::npos) return false;
    at = dot + 1;
  }
}

std::string hide_tokens(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (!token_byte(static_cast<unsigned char>(text[at]))) {
      out += text[at++];
      continue;
    }
    size_t end = at;
    while (end < text.size() && token_byte(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view run = text.substr(at, end - at);
    if (key_like_run(run)) {
      out.append("[código]");
    } else {
      out.append(run);
    }
    at = end;
  }
  return out;
}

// Every form of status line the program writes with a value in it, exactly as the code writes
// it: "{}" (or "{:...}") marks a value. A line of one of these forms keeps its literal parts; each
// value is hidden unless it is a count or a size (see `counted_value`), so no name, path or error
// text that may name someone gets through, whoever it belongs to now. Debug lines carry their
// "[debug] " head here too. A unit test reads the forms out of the sources and fails on any form
// missing here.
constexpr std::string_view kLogLineForms[] = {
    "Deroz Uzer: a mesa do monitor {} de {} ainda não abriu",
    "PÂNICO: {}",
    "Vantiro {} iniciando ({})",
    "[debug] [imagem]   não serviu: \"{}\": {}",
    "[debug] [imagem] codificador \"{}\": {}x{} a {} quadros/s, {} kbps",
    "[debug] [imagem] tela: {} imagens novas em {} ciclos, {} ms para copiar e converter "
    "cada uma; codificador: {} quadros, {} kbps (pedido {}), maior quadro {} bytes, {} ms da "
    "captura à saída, {} trocadas na espera, {} perdidas",
    "[debug] atravessando com {} arquivo(s) arrastado(s)",
    "[debug] borda {}, tela do outro {}, escala {:.2f}, estacionamento ({}, {})",
    "[debug] cursor em ({}, {}), botões {}, destino {}",
    "[debug] interface: abrir ao ligar refeito para {}",
    "[debug] interface: abrir ao ligar: {}",
    "[debug] interface: nenhum gerenciador de arquivos mostrou o arquivo: {}",
    "[debug] interface: painel em {},{}",
    "[debug] interface: painel em {},{} com {} de altura",
    "[debug] interface: pareamento {}",
    "[debug] interface: sem barramento de sessão para mostrar o arquivo: {}",
    "[debug] monitores: {}",
    "[debug] não consegui conectar a {} em {}:{}",
    "[debug] tela de {}: controle descartado, fila cheia",
    "[debug] tela de {}: {}",
    "[debug] visto na rede: {}",
    "[debug] {} {}: {}",
    "[debug] {}: {}",
    "[imagem] {}",
    "a atualização para {} não ficou: abriu a {}",
    "a falha da atualização {} não foi guardada: {}",
    "a pasta de configuração {} podia ser lida por outros usuários; agora só este usuário tem "
    "acesso a ela",
    "a imagem de {} não pôde ser mostrada: {}",
    "a medição de rede com {} falhou: {}",
    "a mesa do monitor {} de {} caiu; tentando de novo em {} s",
    "a mesa remota com {} parou: {}",
    "a tela de {} não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui",
    "a tela de {} não pôde ser mostrada: {}",
    "abrindo a mesa do monitor {} de {}",
    "apaguei {} arquivo(s) recebido(s) pela metade em {}",
    "arranjo atualizado por {}: ele fica {} daqui",
    "arrastar arquivos indisponível: {}",
    "atualizado para {}",
    "atualização {} baixada e conferida",
    "atualização {} no lugar; a versão que roda é a {}",
    "atualização {} interrompida: a versão anterior ficou",
    "atualização {} interrompida: não deu para desfazer: {}",
    "atualização {} não instalada: {}",
    "atualização: {}",
    "conectado a {}",
    "conexão recebida descartada: {}",
    "cópias da versão anterior não apagadas: {}",
    "desconectado de {}",
    "diário da atualização ignorado: {}",
    "diário da atualização ilegível: {}",
    "diário da atualização não lido: {}",
    "falha ao receber arquivo de {}: {}",
    "fica a cópia feita aqui; não pus a que veio de {} ({})",
    "instalando a atualização {}",
    "interface: abrir {}",
    "interface: endereço recusado: {}",
    "interface: evento não entregue: {}",
    "interface: janela {} aberta",
    "interface: janela {} fechada",
    "interface: não consegui iniciar {}: {}",
    "interface: tela de {} aberta",
    "interface: {} linhas da página descartadas",
    "interface: {}: {}",
    "medindo a rede com {}...",
    "medição com {} encerrada",
    "mesa de {}: buffers UDP de {} bytes para receber e {} para enviar",
    "mesa do monitor {} fechada pelo usuário",
    "mesa para {}: buffers UDP de {} bytes para receber e {} para enviar",
    "mesa remota com {} encerrada: {}",
    "mesa remota: mandando o monitor {} ({}x{}, hevc) para {}",
    "mesa remota: {} evento(s) de mouse e teclado recebidos de {}",
    "mesa remota: {} vai ver a tela, mas o mouse e o teclado não vão funcionar: falta a "
    "permissão de Acessibilidade para o Vantiro neste computador",
    "mesa {}: {}x{} em {}, monitor em {},{} ({}x{}); {} monitor(es) lá",
    "mesa: janela aberta na área de trabalho {}",
    "mesa: não consegui mandar o mouse e o teclado: {}",
    "mesa: {}",
    "mostrando a tela de {} ({}x{}{})",
    "não consegui abrir a mesa do monitor {} de {}: {}",
    "não consegui ajustar o som do Deroz Uzer: {}",
    "não consegui confirmar a {} que {} chegou: {}",
    "não consegui contar os monitores para o Deroz Uzer de {}: {}",
    "não consegui guardar o arranjo: {}",
    "não consegui guardar onde ficam os celulares: {}",
    "não consegui instalar a captura de teclado e mouse: {}",
    "não consegui ler settings.json ({}); uso os padrões até conseguir",
    "não consegui pôr na área de transferência o que chegou ({})",
    "não consegui pôr os arquivos de {} no lugar: {}",
    "o Vantiro não se registrou no barramento de sessão ({}): roda só o serviço, sem janelas "
    "nem bandeja",
    "o arrasto para {} não foi concluído; os arquivos ficaram aqui",
    "o manifesto mais recente não foi guardado: {}",
    "o outro lado encerrou a mesa: {}",
    "o que {} copiou não chegou: {}",
    "o servidor X fechou {} aberturas do display no meio: o display não será mais aberto até o "
    "Vantiro ser reiniciado",
    "o som com {} parou: {}",
    "os arquivos arrastados de {} não chegaram: {}",
    "os arquivos arrastados não chegaram a {}: {}",
    "os arquivos arrastados não foram aceitos: {}",
    "os arquivos chegaram, mas os originais ficaram aqui: {}",
    "peers.json não pôde ser lido ({}) e foi guardado como {}",
    "recusando conexões recebidas: {} já abertas",
    "recusando conexões {} de {}: {} já abertas",
    "relógio de {}: {:+.1f} ms em relação a este computador (ida e volta de {:.1f} ms na conexão)",
    "sem barramento de sessão do D-Bus ({}): o Vantiro roda só o serviço, sem janelas nem bandeja",
    "settings.json não pôde ser lido ({}) e foi guardado como {}",
    "som de {} encerrado",
    "som de {}: atraso {} ms (p95 {}), buffer {} ms, ida e volta {} ms, saída {} ms; {} "
    "quadro(s) ocultado(s) em {} corte(s), {} atrasado(s), {} descartado(s)",
    "som interrompido: {}",
    "som para {}: {}",
    "som: a saída falhou ({})",
    "som: agora o som toca em {}; aqui ficou desligado",
    "som: engasgo na captura ({}); segue capturando",
    "som: envio para {} encerrado",
    "som: mandando o som deste computador para {}{}",
    "som: não consegui calar os alto-falantes daqui: {}",
    "som: não consegui desligar aqui: {}",
    "som: os alto-falantes de {} voltaram a tocar (tinham ficado em silêncio)",
    "som: tocando o som de {} em \"{}\" ({} Hz, {} canais)",
    "som: {}",
    "suporte: o servidor respondeu {} ({})",
    "suporte: pedido nº {} enviado",
    "teclado e mouse: leve o cursor até a borda {} de um monitor que não tenha outro desse "
    "lado para controlar {}",
    "tela de {} encerrada ({})",
    "tovra rodando como \"{}\" na porta {}",
    "troca de área de trabalho: não sei qual é a atual ({} áreas)",
    "troca de área de trabalho: {} áreas, daqui {} para {}",
    "{:>3}s  enviando {:>5.1f} Mbps (alvo {:>5.1f})  perda {:>4.1f}%  sem recuperar "
    "{:>4.1f}%  fila {:>3.0f} ms  reenvios {:>4}  quadros-chave {}",
    "{} desligou o Deroz Uzer",
    "{} encerrou o controle de lá; teclado e mouse de volta para cá",
    "{} ligou o Deroz Uzer",
    "{} mudou onde aparecem as telas dos celulares",
    "{} não chegou a {}: {}",
    "{} não foi para os outros dispositivos: {}",
    "{} não responde há {} s; o controle dele aqui terminou e o que ele segurava foi solto",
    "{} não responde há {} s; o mouse não passa para lá até ele responder",
    "{} não responde há {} s; teclado e mouse de volta para cá",
    "{} pode mandar as telas, mas ainda não sei a porta dele na rede",
    "{} posto à direita daqui; dá para mudar em Organizar as telas",
    "{} respondeu com outra chave; conexão descartada",
    "{} respondeu de novo",
    "{} | {:.1f} Mbps | {:.0f} quadros/s | perda {:.1f}% | atraso {:.0f} ms",
    "← arquivo salvo em {}",
    "← recebendo {} de {} ({} bytes)",
    "← teclado e mouse de {}",
    "← {} arquivo(s) de {} em {}",
    "← {} está arrastando {} item(ns) para cá",
    "← área de transferência recebida ({})",
    "→ arquivos arrastados entregues a {} ({})",
    "→ arrastando {} item(ns) daqui para {}",
    "→ entregue em {} ({:.1f} s, {:.1f} MB/s)",
    "→ enviando {} para {} ({} bytes)",
    "→ teclado e mouse devolvidos a {}",
    "→ teclado e mouse em {} (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz de volta)",
    "→ {} item(ns) movido(s) para {}; os originais foram para a Lixeira",
    "→ área de transferência enviada a {} ({})",
    "→ área de transferência enviada a {} dispositivo(s)",
    // The pages' own lines, logged through their "registrar" command.
    "ajuste não salvo: {}",
    "som não salvo: {}",
    "erro na interface ({}): {} em {}:{}",
    "erro na interface ({}): {}",
    "decodificador da tela do celular: {}",
    "erro na tela do celular: {} em {}:{}",
    "erro na tela do celular: {}",
    // Forms earlier versions wrote: a log kept across an update still holds them.
    "{} não responde há {} s{}",
    "não consegui conectar a {} em {}",
    "→ teclado e mouse em {} (Ctrl+Alt+F12{}",
    "som: mandando o som deste computador para {} (alto-falantes daqui em silêncio)",
    "som: mandando o som deste computador para {}",
    "som de {}: atraso {}",
    "mostrando a tela de {} ({})",
    "tela de {}: {}",
    "interface: abrir ao ligar refeito para {}",
};

constexpr size_t kMatchBudget = 4096;

struct LinePart {
  std::string_view literal;  // the text before the value (or the line's last text)
  bool value = false;        // whether a value follows `literal`
};

std::vector<LinePart> line_parts(std::string_view form) {
  std::vector<LinePart> parts;
  while (true) {
    size_t hole = form.find('{');
    size_t end = hole == std::string_view::npos ? hole : form.find('}', hole);
    if (end == std::string_view::npos) {
      parts.push_back({form, false});
      return parts;
    }
    parts.push_back({form.substr(0, hole), true});
    form.remove_prefix(end + 1);
  }
}

size_t digit_run(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && ascii_digit(static_cast<unsigned char>(text[end]))) ++end;
  return end - at;
}

// A number, as the program writes one: padded with spaces, signed, runs of digits joined by "."
// or "," (a decimal number, a version).
bool number_text(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  size_t at = 0;
  while (true) {
    size_t digits = digit_run(text, at);
    if (digits == 0) return false;
    at += digits;
    if (at == text.size()) return true;
    if (text[at] != '.' && text[at] != ',') return false;
    ++at;
  }
}

// A value that only counts or measures, and so stays: a number, "{n} caracteres", "{n} itens",
// "1 item", "{w}x{h}" and "imagem de {w}x{h}" (what a clip description says of a text, several
// files or an image).
bool counted_value(std::string_view value) {
  if (number_text(value) || value == "1 item") return true;
  for (std::string_view unit : {std::string_view(" caracteres"), std::string_view(" itens")}) {
    if (value.ends_with(unit) && number_text(value.substr(0, value.size() - unit.size()))) {
      return true;
    }
  }
  if (value.starts_with("imagem de ")) value.remove_prefix(10);
  size_t x = value.find('x');
  return x != std::string_view::npos && number_text(value.substr(0, x)) &&
         number_text(value.substr(x + 1));
}

// Matches `body` from `at` against `parts` from `index` on, writing the line with its values
// hidden to `out`. A value takes the longest text the rest of the line allows (a file name may
// hold " (" or ": " itself); whichever way a line is read, all of it but the literals and the
// counts is hidden. `budget` bounds the tries, so a line built to hold its literals many times
// costs little.
bool match_parts(std::string_view body, size_t at, const std::vector<LinePart>& parts, size_t index,
                 std::string& out, size_t& budget) {
  if (budget == 0) return false;
  --budget;
  const LinePart& part = parts[index];
  if (!part.value) return at == body.size();
  const LinePart& next = parts[index + 1];
  std::vector<size_t> ends;
  if (!next.value) {
    // The line's last text ends the line; without one, the value runs to the end.
    if (body.size() >= at + next.literal.size() && body.ends_with(next.literal)) {
      ends.push_back(body.size() - next.literal.size());
    }
  } else if (next.literal.empty()) {
    // Two values side by side: a leading number is the first ("{}x{}{}" reads "800x600, com
    // controle" as 600 and the rest).
    size_t number = at;
    while (number < body.size() && (ascii_digit(static_cast<unsigned char>(body[number])) ||
                                    body[number] == '.' || body[number] == ',')) {
      ++number;
    }
    while (number > at && !ascii_digit(static_cast<unsigned char>(body[number - 1]))) --number;
    if (number > at) ends.push_back(number);
    ends.push_back(at);
  } else {
    for (size_t found = body.find(next.literal, at); found != std::string_view::npos;
         found = body.find(next.literal, found + 1)) {
      ends.push_back(found);
    }
    std::ranges::reverse(ends);
  }
  const size_t kept = out.size();
  for (size_t end : ends) {
    std::string_view value = body.substr(at, end - at);
    out.append(value.empty() || counted_value(value) ? value : kHidden);
    out.append(next.literal);
    if (match_parts(body, end + next.literal.size(), parts, index + 1, out, budget)) return true;
    out.resize(kept);
  }
  return false;
}

// `body` with the values of the form it matches hidden; none when no form matches. When several
// forms match, the one with the most literal text wins: it says the most about the line.
std::optional<std::string> hide_line_values(std::string_view body) {
  struct Form {
    std::vector<LinePart> parts;
    size_t literal_size = 0;
  };
  static const std::vector<Form> forms = [] {
    std::vector<Form> all;
    for (std::string_view text : kLogLineForms) {
      Form form{line_parts(text)};
      for (const LinePart& part : form.parts) form.literal_size += part.literal.size();
      all.push_back(std::move(form));
    }
    return all;
  }();
  std::optional<std::string> best;
  size_t best_size = 0;
  for (const Form& form : forms) {
    std::string_view head = form.parts.front().literal;
    if (!body.starts_with(head) || (best && form.literal_size <= best_size)) continue;
    std::string out(head);
    size_t budget = kMatchBudget;
    if (match_parts(body, head.size(), form.parts, 0, out, budget)) {
      best = std::move(out);
      best_size = form.literal_size;
    } else if (budget == 0) {
      // Too many ways to read the line: it begins as a line of this form does, so all of it
      // after that beginning goes.
      best = std::string(head) + std::string(kHidden);
      best_size = form.literal_size;
    }
  }
  return best;
}

// The quoted fields of debug lines that name a device or carry a pairing code: a device seen on
// the network ("Found { id: "…", name: "…", … }") and the pairing steps the pages receive
// ({"step":"found","name":"Sala (1a2b3c4d)","code":"419 896"}).
constexpr std::string_view kQuotedFields[] = {"name: \"", "id: \"", "\"name\":\"", "\"code\":\""};

// Each quoted field of `line` named in kQuotedFields with its text hidden.
std::string hide_found_fields(std::string_view line) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t key = std::string_view::npos;
    size_t key_size = 0;
    for (std::string_view field : kQuotedFields) {
      size_t found = line.find(field, at);
      if (found != std::string_view::npos && found < key) {
        key = found;
        key_size = field.size();
      }
    }
    if (key == std::string_view::npos) break;
    size_t start = key + key_size;
    size_t end = start;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    if (end >= line.size()) break;
    out.append(line.substr(at, start - at));
    out.append(kHidden);
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

// Each line with the values its form quotes hidden. A line begins with its time stamp (digits and
// a space); a debug line's body then begins with "[debug] ", as its forms do.
std::string hide_line_values_of(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
    size_t body = 0;
    while (body < line.size() && ascii_digit(static_cast<unsigned char>(line[body]))) ++body;
    if (body > 0 && body < line.size() && line[body] == ' ') {
      ++body;
    } else {
      body = 0;
    }
    const bool debug = line.substr(body).starts_with("[debug] ");
    out.append(line.substr(0, body));
    if (auto hidden = hide_line_values(line.substr(body))) {
      out.append(*hidden);
    } else if (debug) {
      out.append(hide_found_fields(line.substr(body)));
    } else {
      out.append(line.substr(body));
    }
    if (lf == std::string_view::npos) break;
    out += '\n';
    at = lf + 1;
  }
  return out;
}

// A MAC address: six pairs of hexadecimal digits joined by ":" or "-", standing alone.
std::string hide_macs(std::string_view text) {
  std::string out;
  size_t at = 0;
  auto hex_at = [&](size_t i) {
    return i < text.size() && ascii_hex(static_cast<unsigned char>(text[i]));
  };
  while (at < text.size()) {
    bool mac = at + 17 <= text.size() &&
               (at == 0 || !(ascii_alnum(static_cast<unsigned char>(text[at - 1])) ||
                             text[at - 1] == ':' || text[at - 1] == '-'));
    for (size_t i = 0; mac && i < 6; ++i) {
      const size_t pair = at + i * 3;
      mac = hex_at(pair) && hex_at(pair + 1) && (i == 5 || text[pair + 2] == text[at + 2]) &&
            (i == 5 || text[at + 2] == ':' || text[at + 2] == '-');
    }
    if (mac && at + 17 < text.size()) {
      const unsigned char after = static_cast<unsigned char>(text[at + 17]);
      mac = !(ascii_alnum(after) || after == ':' || after == '-');
    }
    if (mac) {
      out.append("[mac]");
      at += 17;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// A device's short id: a word of exactly eight lower-case hexadecimal digits, not all of them
// decimal (a plain number stays), also as the head of "{id}-run" or the tail of "tovra-{id}".
std::string hide_short_ids(std::string_view text) {
  auto id_byte = [](unsigned char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); };
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (!ascii_alnum(static_cast<unsigned char>(text[at]))) {
      out += text[at++];
      continue;
    }
    size_t end = at;
    while (end < text.size() && ascii_alnum(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view word = text.substr(at, end - at);
    const bool id = word.size() == 8 &&
                    std::ranges::all_of(word, [&](char c) { return id_byte(c); }) &&
                    !std::ranges::all_of(word, [](char c) { return ascii_digit(c); });
    out.append(id ? kHidden : word);
    at = end;
  }
  return out;
}

// The last `count` characters of a well-formed UTF-8 text.
std::string last_chars(const std::string& text, size_t count) {
  size_t chars = 0;
  size_t at = text.size();
  while (at > 0 && chars < count) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) ++chars;
  }
  return text.substr(at);
}

}  // namespace

std::optional<std::string> home_from_env() {
  if (auto home = env_text("HOME")) return home;
  return env_text("USERPROFILE");
}

std::string redact_log_text(std::string_view input, const LogPrivacy& privacy) {
  std::string text(input);
  if (privacy.own_id.size() >= 8) text = replace_all(text, privacy.own_id, kHidden);
  if (privacy.home && privacy.home->size() > 3 && !blank(*privacy.home)) {
    text = replace_all(text, *privacy.home, "~");
  }
  text = hide_line_values_of(text);
  text = hide_user_folders(text);
  // Longer names first, so that a name holding a shorter one is hidden whole.
  std::vector<std::string> names;
  for (const auto& name : privacy.names) {
    if (!blank(name) && std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  std::ranges::sort(names,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& name : names) text = replace_word(text, name, kHidden);
  text = hide_emails(text);
  text = hide_macs(text);
  text = hide_short_ids(text);
  text = hide_ipv6(text);
  text = hide_ipv4(text);
  return hide_tokens(text);
}

std::span<const std::string_view> log_line_forms() { return kLogLineForms; }

std::optional<std::string> redact_log(const std::filesystem::path& log, const LogPrivacy& privacy) {
  std::ifstream file(log, std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (size < 0) return std::nullopt;
  std::streamoff start = std::max<std::streamoff>(size - kTailBytes, 0);
  file.seekg(start);
  if (!file) return std::nullopt;
  std::string bytes(static_cast<size_t>(size - start), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  std::string text = lossy_utf8(bytes);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // The first line of a tail may begin in the middle.
  if (size > kTailBytes && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  std::string excerpt = last_chars(redact_log_text(joined, privacy), kMaxChars);
  if (blank(excerpt)) return std::nullopt;
  return excerpt;
}

}  // namespace tovra
