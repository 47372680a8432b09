/*
 * Declares two methods whose definitions sit in two different source files.
 */
#pragma once

class Reader
{
public:
    int size();
    int skip();
};
