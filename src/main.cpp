/*
 * Runs the app; the process exits with 0 once run returns.
 */
#include "app/app.h"

int main() { quilm::app::run(); }
