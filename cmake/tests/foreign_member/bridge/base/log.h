/*
 * Declares a class whose one method has an empty body.
 */
#pragma once

class Log
{
public:
    void flush();
};
