#include "core/app.h"

int main() { quilm::core::run(); }
