// The program's entry. The peer daemon and the desktop shell are not built yet: the program says
// so and ends successfully.
#include <cstdio>

int main() {
  std::puts("Vantiro 0.4.1: o programa ainda não faz nada além dos testes (o daemon vem a seguir).");
  return 0;
}
