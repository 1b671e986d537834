// orvane: the management application.
#include "startup.hpp"

int main(int argc, char** argv) { return orvane::app::RunApplication(argc, argv); }
