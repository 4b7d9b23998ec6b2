#include "widgets/application.h"
