/*
 * Hands the command line to app_lib::run and returns its exit code.
 */
#include "app/app_lib.h"

int main(int argc, char** argv) { return app_lib::run(argc, argv); }
