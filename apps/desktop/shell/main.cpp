// Process entry of the Quillory shell.

#include "lib.hpp"

int main() { return quillory::run(); }
