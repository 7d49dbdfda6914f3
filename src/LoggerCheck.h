// loggerwatch-check: walks every alarm path of a site once, with the
// daemon's own pieces, and reports one verdict per step (the steps live in
// the Check* units).
#ifndef LOGGERWATCH_LOGGERCHECK_H
#define LOGGERWATCH_LOGGERCHECK_H

// The whole program: options, configuration, every step; the exit status.
int checkMain(int argc, char** argv);

#endif
