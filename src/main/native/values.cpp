#include "writers.h"
