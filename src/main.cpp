/*
 * Passes the arguments to app::Main and returns its status as the exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return vesk::app::Main(argc, argv); }
