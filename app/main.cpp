#include <cstdio>

int main() {
  std::puts("The application window is not part of this build yet.");
  return 0;
}
