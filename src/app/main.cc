#include "app/app.h"

int main(int argc, char** argv) { return tolvex::runMain(argc, argv); }
