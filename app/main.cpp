// netvane: the engine process of Netvane's Linkvane objects.
#include "app/netvane_app.h"

int main(int argc, char** argv) {
  netvane::CNetvaneApp app;
  return app.Run(argc, argv);
}
