#include "custom_report.hpp"

void vCustomReport() {}
