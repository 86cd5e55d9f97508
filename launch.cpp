#include "app/app.h"

int main(int, char **) { return thornmere::app::run(); }
