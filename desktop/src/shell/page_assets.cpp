#include "shell/page_assets.h"

namespace tovra::shell {

namespace {

// A plain page that shows which window it is, until the pages are built into the program.
constexpr std::string_view kStandIn = R"(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Vantiro</title>
<style>body{background:#15171C;color:#E8EAF0;font:15px sans-serif;margin:24px}</style>
<script src="stand-in.js"></script></head>
<body><h1>Vantiro</h1><p id="janela"></p><button id="confirmar">Confirmar</button></body></html>
)";

constexpr std::string_view kStandInScript = R"(addEventListener("DOMContentLoaded", () => {
  document.getElementById("janela").textContent = location.hash.slice(1);
});
)";

}  // namespace

std::optional<PageAsset> page_asset(std::string_view path) {
  if (path == "/index.html") return PageAsset{std::string(kStandIn), "text/html; charset=utf-8"};
  if (path == "/stand-in.js") {
    return PageAsset{std::string(kStandInScript), "text/javascript; charset=utf-8"};
  }
  return std::nullopt;
}

std::string page_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; connect-src 'self'";
}

}  // namespace tovra::shell
