#include "platform/platform.hpp"

int main() {
  platform::Printf("clusternode: the node program is not assembled yet\n");
  return 0;
}
