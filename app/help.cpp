// The command-line help text.
#include "app/help.h"

namespace ostrel {

// Returns one fixed text with "\n" line ends and no trailing newline. The first block lists the
// keys that choose an action, given as the first parameter; the second lists the switches that
// tune a run, each as "-name" or "-name:<value>". The text carries its own documented defaults,
// such as 1000 ms for -runqueuewarn, 10000 ms for -runlongwarn and 0 for -runlimit, and exit code
// 11 for -STRICT. If the code that reads a switch gets a new default or a new switch, this text
// must be changed to match.
std::string CommandLineHelp() {
  return "Ключи (первый параметр):\n"
         "  -help                  эта справка\n"
         "  -cfginit               создать файл конфигурации и завершить работу\n"
         "  -alias, -version, -package, -info   сведения о программе\n"
         "  -install, -uninstall   установить, удалить службу\n"
         "Параметры:\n"
         "  -config:<папка>        папка файла конфигурации ventar.ini\n"
         "  -telemetry:<секунды>   строка телеметрии памяти\n"
         "  -alivectrl             файл контроля работы\n"
         "  -SILENT, -STRICT       без вывода; неизвестный ключ завершает работу (код 11)\n"
         "  -coff, -cin, -coutcolor, -fcinfile   консоль и командный файл\n"
         "  -kivoskipver           не проверять версию библиотеки связи\n"
         "  -cfgskipmigrationcheck не проверять старую конфигурацию\n"
         "  -pyany, -pyver:<версия>, -pyhome:<папка>   выбор Python\n"
         "  -pyserialwait          сценарии ждут ответа Ядра по одному, удерживая\n"
         "                         блокировки вызова (как в прежних версиях)\n"
         "  -runqueuewarn:<мс>     предупредить о сценарии, ждавшем запуска дольше\n"
         "                         (по умолчанию 1000, 0 - выключено)\n"
         "  -runlongwarn:<мс>      предупредить о сценарии, выполняющемся дольше, и снова\n"
         "                         при каждом удвоении (по умолчанию 10000, 0 - выключено)\n"
         "  -runlimit:<мс>         прервать сценарий, выполняющийся дольше (по умолчанию 0 -\n"
         "                         без ограничения)\n"
         "  -loggersize:<байт>, -loggerbuffer:<байт>   размер файла и буфера журнала\n"
         "  -loglevel:<уровень>    уровень журнала (release, debug, trace)";
}

}  // namespace ostrel
