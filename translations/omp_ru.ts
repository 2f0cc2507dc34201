<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>Communication</source>
        <translation>Соединение</translation>
    </message>
    <message>
        <source>Baudrate:</source>
        <translation>Скорость:</translation>
    </message>
    <message>
        <source>COM port</source>
        <translation>COM порт</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Прибор</translation>
    </message>
    <message>
        <source>KRAVO-KX2</source>
        <translation>КРАВО-КХ2</translation>
    </message>
    <message>
        <source>KRAVO-KX3</source>
        <translation>КРАВО-КХ3</translation>
    </message>
    <message>
        <source>Net address:</source>
        <translation>Сетевой адрес:</translation>
    </message>
    <message>
        <source>Ruvex 3</source>
        <translation>РУВЕКС 3</translation>
    </message>
    <message>
        <source>Work</source>
        <translation>Работа</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Связь</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выход</translation>
    </message>
</context>
</TS>
